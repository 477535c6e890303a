// Write-back started as data is written, and waited for a bounded distance behind the writer.
//
// Left to itself the kernel lets dirty pages pile up until a threshold, then stalls whichever
// write() crosses it, or the next sync waits for all of them at once; either freezes the thread
// that writes for as long as the disk needs. Started early, the disk works while the writer goes
// on, and each wait is for a few MiB written long ago: short, and in steps the caller can put a
// message pass between.
//
// Starting write-back costs the starting thread the block layer's work (on a virtual machine, an
// exit to the host per request), so the starts run on a helper thread of their own; the writer's
// thread only hands them over and, past the bound, waits for the oldest range.
#pragma once

#include "UniqueFd.h"

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace korvanta::platform {

class WriteBehind {
 public:
  // Bytes whose write-back may be in flight before Written() waits for the oldest, and how many
  // separate ranges may be (a range of a closed file keeps a descriptor until then). A range
  // grows to a quarter of the lag at most, so a wait is for that much.
  static constexpr off_t kDefaultLag = 8 << 20;
  static constexpr std::size_t kDefaultRanges = 64;
  // Write-back of one file is started in steps of this much (or when another file, or a wait,
  // comes first): a writer flushing small buffers would otherwise ask the disk once per buffer.
  static constexpr off_t kDefaultStep = 1 << 20;

  explicit WriteBehind(off_t lag = kDefaultLag, std::size_t ranges = kDefaultRanges, off_t step = kDefaultStep)
      : lag_(lag), maxRanges_(ranges), step_(step) {}
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;
  // Starts not yet made are dropped (the data is made durable by whoever syncs it); never waits
  // for the disk.
  ~WriteBehind();

  // Bytes [begin, end) of `fd` were just written: starts their write-back (once a step of them is
  // waiting), then waits for the oldest ranges while more than the bound are in flight. Errors are
  // left to the sync or close that makes the data durable; anything but a regular file, or a file
  // system without the call, is simply not helped.
  void Written(int fd, off_t begin, off_t end);
  // `fd` is about to be closed: its ranges still in flight are kept on a duplicate. A writer that
  // closes its descriptor without this must not use the object again.
  void Closing(int fd);
  // Waits for the oldest range in flight; false when none is left.
  bool WaitOldest();
  // Bytes written and not yet waited for.
  off_t InFlight() const { return inFlight_ + (pendingFd_ < 0 ? 0 : pendingEnd_ - pendingBegin_); }

 private:
  struct Range {
    int fd;
    UniqueFd owned;  // set once the writer closed its descriptor
    off_t begin, end;
  };
  // A start for the helper thread, on a descriptor of its own: the writer may close its one.
  struct Start {
    UniqueFd fd;
    off_t begin, end;
  };

  void Wait(const Range& range);
  // Hands the bytes written since the last start to the helper thread and tracks them.
  void StartPending();
  void Starter();

  off_t lag_;
  std::size_t maxRanges_;
  off_t step_;
  std::deque<Range> ranges_;
  off_t inFlight_ = 0;

  // Written, write-back not yet started: [pendingBegin_, pendingEnd_) of pendingFd_ (-1: none).
  int pendingFd_ = -1;
  off_t pendingBegin_ = 0, pendingEnd_ = 0;
  int skippedFd_ = -1;  // the last descriptor found not to be a regular file

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Start> starts_;  // guarded by mutex_
  bool stopping_ = false;     // guarded by mutex_
  bool unsupported_ = false;  // guarded by mutex_: the file system refused a start
  std::thread starter_;
};

}  // namespace korvanta::platform
