// Owner of a POSIX file descriptor: closed when the holder goes, never copied. On Windows, of a
// descriptor of the installation's calls (FileOps.h).
#pragma once

#ifndef _WIN32
#include <unistd.h>
#endif

#include <utility>

namespace korvanta::platform {

#ifdef _WIN32
// Closes a descriptor of platform/windows/FileOps.cpp's table.
void CloseDescriptor(int fd) noexcept;
#endif

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
#ifdef _WIN32
    if (fd_ >= 0) CloseDescriptor(fd_);
#else
    if (fd_ >= 0) ::close(fd_);
#endif
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace korvanta::platform
