// Writing one large file to the disk past the system's page cache (O_DIRECT), from a thread of the
// writer's own while the caller goes on making the next bytes.
//
// A buffered write of a file this program never reads back costs a copy into fresh pages of the
// cache, then the write-back, then a sync that waits for what is left. Where fresh pages are dear
// (a virtual machine whose host takes back the memory its guest freed) that copy is most of the
// cost: 1 GiB written and synced took 2.5 s here buffered, 0.9 s direct with a seventh of the
// processor time. Direct, the bytes are copied once into the writer's aligned buffers and go from
// them to the disk; the sync that makes the file durable finds only its metadata left.
//
// The bytes go out in whole buffers at offsets that are multiples of kAlign; the tail that does not
// fill a block goes through the cache at the end. A file system that refuses a direct write
// (EINVAL) gets the same bytes through the cache: slower, never wrong.
#pragma once

#ifndef _WIN32

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvanta::platform {

class DirectWriter {
 public:
  // Offsets, lengths and buffer addresses of a direct write are multiples of this: every block
  // device's logical block (512 or 4096 bytes) divides it.
  static constexpr std::size_t kAlign = 4096;
  static constexpr std::size_t kDefaultBufferSize = 2 << 20;
  // One filled by the caller, the rest waiting for or in the disk's write.
  static constexpr std::size_t kDefaultBuffers = 3;

  // The system calls it makes, for tests to fail one (-1 and errno, as the POSIX calls).
  class Calls {
   public:
    virtual ~Calls() = default;
    virtual ssize_t PWrite(int fd, const void* data, std::size_t size, off_t offset);
    // Sets or clears O_DIRECT on `fd`.
    virtual int SetDirect(int fd, bool direct);
  };

  // `fd`: open for writing and empty; the writer sets O_DIRECT on it where the file system takes
  // it. Not owned: it must stay open until Finish returned or the writer went. `bufferSize` is a
  // multiple of kAlign.
  explicit DirectWriter(int fd, Calls* calls = nullptr, std::size_t bufferSize = kDefaultBufferSize,
                        std::size_t buffers = kDefaultBuffers);
  DirectWriter(const DirectWriter&) = delete;
  DirectWriter& operator=(const DirectWriter&) = delete;
  // Stops after the write in hand; bytes not yet written are dropped (the file is incomplete:
  // whoever goes without Finish discards it).
  ~DirectWriter();

  // Copies the bytes into the buffers, handing each full one to the thread; waits only while every
  // buffer is in flight. Throws std::system_error when an earlier write failed.
  void Write(const unsigned char* data, std::size_t count);
  // Writes out everything and waits for it; throws std::system_error for any failure since the
  // start. Nothing may be written after it.
  void Finish();

  // False once the writer went through the cache instead: the file system refused direct writes,
  // or the tail was written.
  bool Direct() const { return direct_.load(); }

 private:
  struct Buffer {
    unsigned char* data = nullptr;
    std::size_t size = 0;
    off_t offset = 0;
  };
  struct FreeAligned {
    void operator()(unsigned char* p) const noexcept;
  };

  // Hands the buffer being filled to the thread and takes a free one (waiting for it).
  void Post();
  void Loop();
  // Writes one buffer, direct while it can; false with errno on failure.
  bool WriteOut(const Buffer& buffer);
  bool GoThroughCache();
  // Throws the first failure, if any.
  void CheckFailure();

  int fd_;
  Calls* calls_;
  std::size_t bufferSize_;
  std::vector<std::unique_ptr<unsigned char, FreeAligned>> storage_;
  unsigned char* filling_ = nullptr;
  std::size_t used_ = 0;
  off_t offset_ = 0;  // of the buffer being filled

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<Buffer> queue_;        // guarded by mutex_
  std::vector<unsigned char*> free_;  // guarded by mutex_
  std::size_t writing_ = 0;         // guarded by mutex_: buffers taken by the thread, not yet free
  int failure_ = 0;                 // guarded by mutex_: the errno of the first write that failed
  bool stop_ = false;               // guarded by mutex_
  std::atomic<bool> direct_{false};  // changed only by whoever writes (one at a time)
  bool finished_ = false;
  std::thread thread_;  // started last; without one (a process limit) the caller writes
};

}  // namespace korvanta::platform

#endif
