#include "TextFile.h"

#include "Errors.h"
#include "FileSystem.h"
#include "Text.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace korvanta::platform {
namespace {

constexpr unsigned char kEndOfFileMark = 26;

// A version line is short: one small read nearly always holds it.
constexpr std::size_t kChunkSize = 4096;
// A first line never needs more; a file without a line break is not read to its end.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

bool IsLineEnd(unsigned char b) { return b == '\r' || b == '\n' || b == kEndOfFileMark; }

}  // namespace

std::u16string ReadFirstLine(std::u16string_view path) {
  // O_NONBLOCK: a named pipe under that name must not hold the program before its window exists.
  const UniqueFd fd(::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) throw EInOutError(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw EInOutError(errno);
  if (S_ISDIR(info.st_mode)) throw EInOutError(EISDIR);
  if (!S_ISREG(info.st_mode)) throw EInOutError(EINVAL);  // pipes, devices, sockets

  std::u16string line;
  std::array<unsigned char, kChunkSize> chunk;
  for (std::size_t total = 0; total < kMaxLineBytes;) {
    const ssize_t got = ::read(fd.get(), chunk.data(), std::min(chunk.size(), kMaxLineBytes - total));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw EInOutError(errno);
    }
    if (got == 0) return line;
    total += static_cast<std::size_t>(got);
    const auto end = chunk.begin() + got;
    const auto stop = std::find_if(chunk.begin(), end, IsLineEnd);
    AppendAnsi(line, chunk.data(), static_cast<std::size_t>(stop - chunk.begin()));
    if (stop != end) return line;
  }
  return line;
}

}  // namespace korvanta::platform
