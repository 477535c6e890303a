#include "WriteBehind.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace korvanta::platform {

void WriteBehind::Written(int fd, off_t begin, off_t end) {
  if (unsupported_ || end <= begin) return;
  if (::sync_file_range(fd, begin, end - begin, SYNC_FILE_RANGE_WRITE) != 0) {
    // Pipes, and file systems that cannot start write-back of a range.
    if (errno == ESPIPE || errno == EINVAL || errno == ENOSYS) unsupported_ = true;
    return;
  }
  inFlight_ += end - begin;
  Range* last = ranges_.empty() ? nullptr : &ranges_.back();
  if (last && last->fd == fd && !last->owned && last->end == begin && end - last->begin <= lag_ / 4)
    last->end = end;  // one file written on: one range, up to a step
  else
    ranges_.push_back({fd, UniqueFd(), begin, end});
  while (inFlight_ > lag_ || ranges_.size() > maxRanges_) WaitOldest();
}

void WriteBehind::Closing(int fd) {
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
  ::sync_file_range(range.fd, range.begin, range.end - range.begin,
                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  inFlight_ -= range.end - range.begin;
}

bool WriteBehind::WaitOldest() {
  if (ranges_.empty()) return false;
  Wait(ranges_.front());
  ranges_.pop_front();
  return true;
}

}  // namespace korvanta::platform
