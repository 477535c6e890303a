// What FileWriter does the same on every system: the buffer (one system call per 256 KiB, not per
// block) and the end of its life. Opening, writing through and closing are each system's own.
#include "FileWriter.h"

#include "Assert.h"

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <system_error>

namespace korvanta::platform {

FileWriter::~FileWriter() {
  // A temporary file never committed goes unwritten; a partial file waits for the next run.
  if (mode_ == WriteMode::kViaTemporary && !temporary_.empty()) {
    Discard();
    return;
  }
  try {
    Close();
  } catch (...) {
    // The caller that cares calls Close itself; a destructor must not throw.
  }
  if (mode_ != WriteMode::kResumable) RemoveTemporary();
}

void FileWriter::Write(const unsigned char* data, std::size_t count) {
  if (!IsOpen()) throw std::system_error(EBADF, std::generic_category(), "file is closed");
  if (used_ + count > kBufferSize) Flush();
  if (count >= kBufferSize) {
    WriteAll(data, count);  // large writes go straight through
    return;
  }
  KORVANTA_ASSERT(used_ + count <= kBufferSize);  // flushed above when it would not fit
  std::memcpy(buffer_.get() + used_, data, count);
  used_ += count;
}

void FileWriter::Flush() {
  const std::size_t count = used_;
  used_ = 0;
  WriteAll(buffer_.get(), count);
}

std::string FileWriter::TemporaryNameFor(const std::string& name) {
  static thread_local std::mt19937 random{std::random_device{}()};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  std::string candidate(1, '.');
  candidate.append(name, 0, kNameRoomInTemporaryNames);
  candidate += ".korvanta-download-";
  for (int i = 0; i < 6; ++i) candidate += kLetters[pick(random)];
  return candidate;
}

}  // namespace korvanta::platform
