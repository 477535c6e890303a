/*
 * ReadExactly and WriteExactly move exactly `size` bytes at `offset`. Whole loops over short
 * transfers, retrying on EINTR, and returns false on an error or a zero-byte transfer. Bytes
 * already moved stay moved when it fails.
 */
#include "PositionedIo.h"

#include <unistd.h>

#include <cerrno>

namespace korvanta::platform {

namespace {

// Calls `call` (pread or pwrite) until all `size` bytes passed.
template <class Byte, class Call>
bool Whole(int fd, Byte* data, std::size_t size, std::uint64_t offset, Call call) {
  while (size > 0) {
    const ssize_t n = call(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A read returning 0 means end of file. Example: size 10 with 6 bytes left gets 6, then 0, and
    // returns false.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

bool ReadExactly(int fd, unsigned char* data, std::size_t size, std::uint64_t offset) {
  return Whole(fd, data, size, offset, ::pread);
}

bool WriteExactly(int fd, const unsigned char* data, std::size_t size, std::uint64_t offset) {
  return Whole(fd, data, size, offset, ::pwrite);
}

}  // namespace korvanta::platform
