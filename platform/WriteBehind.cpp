#include "WriteBehind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvanta::platform {

WriteBehind::~WriteBehind() {
  if (!starter_.joinable()) return;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    starts_.clear();
  }
  wake_.notify_one();
  starter_.join();
}

void WriteBehind::Written(int fd, off_t begin, off_t end) {
  if (end <= begin) return;
  if (pendingFd_ == fd && pendingEnd_ == begin) {
    pendingEnd_ = end;
  } else {
    StartPending();
    if (fd == skippedFd_) return;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      skippedFd_ = fd;
      return;
    }
    skippedFd_ = -1;
    pendingFd_ = fd;
    pendingBegin_ = begin;
    pendingEnd_ = end;
  }
  // A start never covers more than one range may hold, so each wait stays a quarter of the lag.
  if (pendingEnd_ - pendingBegin_ >= std::min(step_, lag_ / 4)) StartPending();
  while (InFlight() > lag_ || ranges_.size() + (pendingFd_ < 0 ? 0 : 1) > maxRanges_) WaitOldest();
}

void WriteBehind::StartPending() {
  if (pendingFd_ < 0) return;
  const int fd = pendingFd_;
  const off_t begin = pendingBegin_, end = pendingEnd_;
  pendingFd_ = -1;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (unsupported_) return;
    UniqueFd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!own) return;  // no descriptor to spare: the kernel's own write-back will do
    starts_.push_back({std::move(own), begin, end});
  }
  if (!starter_.joinable()) starter_ = std::thread([this] { Starter(); });
  wake_.notify_one();
  inFlight_ += end - begin;
  Range* last = ranges_.empty() ? nullptr : &ranges_.back();
  if (last && last->fd == fd && !last->owned && last->end == begin && end - last->begin <= lag_ / 4)
    last->end = end;  // one file written on: one range, up to a step
  else
    ranges_.push_back({fd, UniqueFd(), begin, end});
}

void WriteBehind::Starter() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !starts_.empty(); });
    if (stopping_) return;
    Start start = std::move(starts_.front());
    starts_.pop_front();
    lock.unlock();
    const bool failed = ::sync_file_range(start.fd.get(), start.begin, start.end - start.begin,
                                          SYNC_FILE_RANGE_WRITE) != 0;
    const int error = errno;
    start.fd.reset();
    lock.lock();
    // File systems that cannot start write-back of a range: no more starts are handed over.
    if (failed && (error == EINVAL || error == ENOSYS || error == ESPIPE)) unsupported_ = true;
  }
}

void WriteBehind::Closing(int fd) {
  if (pendingFd_ == fd) StartPending();
  if (skippedFd_ == fd) skippedFd_ = -1;
  for (auto range = ranges_.begin(); range != ranges_.end();) {
    if (range->fd == fd && !range->owned) {
      range->owned.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      if (!range->owned) {
        // No descriptor to spare: wait now rather than lose track of the range.
        Wait(*range);
        range = ranges_.erase(range);
        continue;
      }
      range->fd = range->owned.get();
    }
    ++range;
  }
}

void WriteBehind::Wait(const Range& range) {
  // Also starts the range if the helper has not reached it yet.
  ::sync_file_range(range.fd, range.begin, range.end - range.begin,
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  inFlight_ -= range.end - range.begin;
}

bool WriteBehind::WaitOldest() {
  StartPending();
  if (ranges_.empty()) return false;
  Wait(ranges_.front());
  ranges_.pop_front();
  return true;
}

}  // namespace korvanta::platform
