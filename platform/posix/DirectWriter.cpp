#include "DirectWriter.h"

#include "Assert.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace korvanta::platform {

namespace {

DirectWriter::Calls& SystemCalls() {
  static DirectWriter::Calls calls;
  return calls;
}

bool Aligned(std::uintptr_t value) { return value % DirectWriter::kAlign == 0; }

}  // namespace

ssize_t DirectWriter::Calls::PWrite(int fd, const void* data, std::size_t size, off_t offset) {
  return ::pwrite(fd, data, size, offset);
}

int DirectWriter::Calls::SetDirect(int fd, bool direct) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return ::fcntl(fd, F_SETFL, direct ? flags | O_DIRECT : flags & ~O_DIRECT);
}

void DirectWriter::FreeAligned::operator()(unsigned char* p) const noexcept { std::free(p); }

DirectWriter::DirectWriter(int fd, Calls* calls, std::size_t bufferSize, std::size_t buffers)
    : fd_(fd), calls_(calls ? calls : &SystemCalls()), bufferSize_(bufferSize) {
  KORVANTA_ASSERT(bufferSize > 0 && Aligned(bufferSize) && buffers >= 2);
  for (std::size_t i = 0; i < buffers; ++i) {
    void* p = nullptr;
    if (::posix_memalign(&p, kAlign, bufferSize) != 0) throw std::bad_alloc();
    storage_.emplace_back(static_cast<unsigned char*>(p));
    free_.push_back(storage_.back().get());
  }
  filling_ = free_.back();
  free_.pop_back();
  // Without a thread to spare the caller writes each buffer itself.
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (...) {
  }
  // Last, so that nothing can throw with the flag set. A file system without direct I/O refuses
  // it (EINVAL): its bytes go through the cache.
  direct_ = calls_->SetDirect(fd_, true) == 0;
}

DirectWriter::~DirectWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();  // after the write in hand: its buffer outlives the thread
}

void DirectWriter::CheckFailure() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_ != 0) throw std::system_error(failure_, std::generic_category(), "write failed");
}

void DirectWriter::Write(const unsigned char* data, std::size_t count) {
  KORVANTA_ASSERT(!finished_);
  CheckFailure();
  while (count > 0) {
    const std::size_t n = std::min(count, bufferSize_ - used_);
    std::memcpy(filling_ + used_, data, n);
    used_ += n;
    data += n;
    count -= n;
    if (used_ == bufferSize_) Post();
  }
}

void DirectWriter::Post() {
  const Buffer buffer{filling_, used_, offset_};
  if (!thread_.joinable()) {
    const bool written = WriteOut(buffer);
    const int error = errno;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!written && failure_ == 0) failure_ = error;
    free_.push_back(buffer.data);
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(buffer);  // may throw: nothing has moved on yet
  }
  offset_ += static_cast<off_t>(used_);
  used_ = 0;
  wake_.notify_all();
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait(lock, [this] { return !free_.empty(); });
  filling_ = free_.back();
  free_.pop_back();
  if (failure_ != 0) throw std::system_error(failure_, std::generic_category(), "write failed");
}

void DirectWriter::Finish() {
  KORVANTA_ASSERT(!finished_);
  finished_ = true;
  if (used_ > 0) Post();
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait(lock, [this] { return queue_.empty() && writing_ == 0; });
  if (failure_ != 0) throw std::system_error(failure_, std::generic_category(), "write failed");
}

void DirectWriter::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    const Buffer buffer = queue_.front();
    queue_.pop_front();
    ++writing_;
    // After a failure the file is lost anyway: the rest is not written.
    const bool skip = failure_ != 0;
    lock.unlock();
    const bool written = skip || WriteOut(buffer);
    const int error = errno;
    lock.lock();
    if (!written && failure_ == 0) failure_ = error;
    --writing_;
    free_.push_back(buffer.data);
    ended_.notify_all();
  }
}

bool DirectWriter::GoThroughCache() {
  if (calls_->SetDirect(fd_, false) != 0) return false;
  direct_ = false;
  return true;
}

bool DirectWriter::WriteOut(const Buffer& buffer) {
  std::size_t done = 0;
  while (done < buffer.size) {
    const unsigned char* p = buffer.data + done;
    const std::size_t left = buffer.size - done;
    const off_t at = buffer.offset + static_cast<off_t>(done);
    std::size_t size = left;
    if (direct_) {
      // Direct, whole blocks at an aligned place only; a tail shorter than a block goes through
      // the cache (it can only be the file's last).
      size = left - left % kAlign;
      if (size == 0 || !Aligned(static_cast<std::uintptr_t>(at)) || !Aligned(reinterpret_cast<std::uintptr_t>(p))) {
        if (!GoThroughCache()) return false;
        size = left;
      }
    }
    const bool direct = direct_;
    const ssize_t n = calls_->PWrite(fd_, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    // Refused direct by the file system (or a device whose blocks are larger than kAlign).
    if (n < 0 && errno == EINVAL && direct) {
      if (!GoThroughCache()) return false;
      continue;
    }
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace korvanta::platform
