// Write-back started as data is written, and waited for a bounded distance behind the writer.
//
// Left to itself the kernel lets dirty pages pile up until a threshold, then stalls whichever
// write() crosses it, or the next sync waits for all of them at once; either freezes the thread
// that writes for as long as the disk needs. Started early, the disk works while the writer goes
// on, and each wait is for a few MiB written long ago: short, and in steps the caller can put a
// message pass between.
#pragma once

#include "UniqueFd.h"

#include <sys/types.h>

#include <cstddef>
#include <deque>

namespace korvanta::platform {

class WriteBehind {
 public:
  // Bytes whose write-back may be in flight before Written() waits for the oldest, and how many
  // separate ranges may be (a range of a closed file keeps a descriptor until then). A range
  // grows to a quarter of the lag at most, so a wait is for that much.
  static constexpr off_t kDefaultLag = 8 << 20;
  static constexpr std::size_t kDefaultRanges = 64;

  explicit WriteBehind(off_t lag = kDefaultLag, std::size_t ranges = kDefaultRanges)
      : lag_(lag), maxRanges_(ranges) {}
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  // Bytes [begin, end) of `fd` were just written: starts their write-back, then waits for the
  // oldest ranges while more than the bound are in flight. Errors are left to the sync or close
  // that makes the data durable; a file system without the call is simply not helped.
  void Written(int fd, off_t begin, off_t end);
  // `fd` is about to be closed: its ranges still in flight are kept on a duplicate. A writer that
  // closes its descriptor without this must not use the object again.
  void Closing(int fd);
  // Waits for the oldest range in flight; false when none is left.
  bool WaitOldest();
  // Bytes still in flight.
  off_t InFlight() const { return inFlight_; }

 private:
  struct Range {
    int fd;
    UniqueFd owned;  // set once the writer closed its descriptor
    off_t begin, end;
  };

  void Wait(const Range& range);

  off_t lag_;
  std::size_t maxRanges_;
  std::deque<Range> ranges_;
  off_t inFlight_ = 0;
  bool unsupported_ = false;
};

}  // namespace korvanta::platform
