// Whole reads and writes at a place of an open file, whatever the system hands back per call.
#pragma once

#ifndef _WIN32

#include <cstddef>
#include <cstdint>

namespace korvanta::platform {

// Reads exactly `size` bytes at `offset`, retrying short and interrupted reads; false (errno set
// when the system said why) on an error or the file's end first.
bool ReadExactly(int fd, unsigned char* data, std::size_t size, std::uint64_t offset);
// Writes exactly `size` bytes at `offset`, the same way; false when the system takes no more.
bool WriteExactly(int fd, const unsigned char* data, std::size_t size, std::uint64_t offset);

}  // namespace korvanta::platform

#endif
