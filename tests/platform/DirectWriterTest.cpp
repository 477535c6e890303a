#include "DirectWriter.h"
#include "FileWriter.h"
#include "Text.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace {

using namespace korvanta::platform;

constexpr std::size_t kBuffer = 4 * DirectWriter::kAlign;  // small, so a few KiB pass every buffer

std::vector<unsigned char> Pattern(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  std::uint32_t x = 2463534242u;
  for (unsigned char& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<unsigned char>(x);
  }
  return bytes;
}

// The real calls, each write recorded with whether it went direct; a fault can be set for the
// n-th write (1-based) or for clearing the flag.
class RecordingCalls : public DirectWriter::Calls {
 public:
  struct Call {
    bool direct;
    std::size_t size;
    off_t offset;
    std::uintptr_t address;
  };
  // `fake`: the flag is only kept here and the writes go through the cache, refused (EINVAL) where
  // a direct one would be misaligned, as the kernel does: the rules hold on any file system.
  explicit RecordingCalls(bool fake = false) : fake_(fake) {}
  ssize_t PWrite(int fd, const void* data, std::size_t size, off_t offset) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool direct = fake_ ? fakeDirect_ : (::fcntl(fd, F_GETFL) & O_DIRECT) != 0;
    const std::size_t n = ++writes_;
    if (n == failAt_ || (failDirect_ && direct)) {
      errno = failError_;
      return -1;
    }
    calls_.push_back({direct, size, offset, reinterpret_cast<std::uintptr_t>(data)});
    constexpr std::size_t kA = DirectWriter::kAlign;
    if (fake_ && direct && (size % kA != 0 || offset % static_cast<off_t>(kA) != 0 ||
                            reinterpret_cast<std::uintptr_t>(data) % kA != 0)) {
      errno = EINVAL;
      return -1;
    }
    // Half, in whole blocks when direct (as a device may stop), odd through the cache; or, as a
    // device of 512-byte sectors may, a direct write stopped at a sector short of a block.
    if (shortWrites_ && size > kA) size = direct ? size / 2 / kA * kA : size / 2 + 1;
    if (sectorShort_ && direct && size > kA) size = kA + 512;
    if (zeroAt_ == n) return 0;
    return ::pwrite(fd, data, size, offset);
  }
  int SetDirect(int fd, bool direct) override {
    if (direct && refuseFlag_) {
      errno = EINVAL;
      return -1;
    }
    if (!direct && failClear_) {
      errno = EIO;
      return -1;
    }
    if (fake_) {
      fakeDirect_ = direct;
      return 0;
    }
    return DirectWriter::Calls::SetDirect(fd, direct);
  }

  std::vector<Call> calls_;
  std::size_t failAt_ = 0, zeroAt_ = 0;
  int failError_ = ENOSPC;
  bool failDirect_ = false, refuseFlag_ = false, failClear_ = false, shortWrites_ = false, sectorShort_ = false;

 private:
  std::mutex mutex_;
  std::size_t writes_ = 0;
  const bool fake_;
  bool fakeDirect_ = false;
};

class DirectWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/var/tmp/korvanta-direct-XXXXXX";  // on disk: tmpfs may refuse direct I/O
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
    // Whether this file system takes direct writes at all (where it does not, the bytes must still
    // all arrive, through the cache), and whether they pass the cache (some take the flag and
    // copy through it all the same).
    UniqueFd probe(::open((folder_ + "/probe").c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0600));
    void* block = nullptr;
    if (!probe || ::posix_memalign(&block, DirectWriter::kAlign, DirectWriter::kAlign) != 0) return;
    std::memset(block, 'p', DirectWriter::kAlign);
    directHere_ = ::pwrite(probe.get(), block, DirectWriter::kAlign, 0) == static_cast<ssize_t>(DirectWriter::kAlign);
    std::free(block);
    void* map = ::mmap(nullptr, DirectWriter::kAlign, PROT_READ, MAP_SHARED, probe.get(), 0);
    unsigned char resident = 1;
    if (directHere_ && map != MAP_FAILED && ::mincore(map, DirectWriter::kAlign, &resident) == 0)
      bypassesCache_ = (resident & 1) == 0;
    if (map != MAP_FAILED) ::munmap(map, DirectWriter::kAlign);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  UniqueFd NewFile(const std::string& name) {
    return UniqueFd(::open((folder_ + "/" + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  }
  std::vector<unsigned char> Read(const std::string& name) const {
    std::ifstream in(folder_ + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Writes `bytes` in pieces of `piece` and finishes; rethrows what the writer throws.
  static void WriteAll(DirectWriter& writer, const std::vector<unsigned char>& bytes, std::size_t piece) {
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      writer.Write(bytes.data() + at, std::min(piece, bytes.size() - at));
    writer.Finish();
  }

  std::string folder_;
  bool directHere_ = false;
  bool bypassesCache_ = false;
};

TEST_F(DirectWriterTest, EveryByteArrivesInOrderAndOnlyWholeBlocksGoDirect) {
  constexpr std::size_t kA = DirectWriter::kAlign;
  const std::size_t sizes[] = {0, 1, kA - 1, kA, kA + 1, kBuffer - 1, kBuffer, kBuffer + 1, 5 * kBuffer + kA + 7};
  const std::size_t pieces[] = {1000, kBuffer + 3, 1 << 20};
  for (const bool fake : {false, true})
  for (const std::size_t size : sizes)
    for (const std::size_t piece : pieces) {
      SCOPED_TRACE(std::string(fake ? "direct kept by the test" : "direct as this file system has it") + ", size " +
                   std::to_string(size) + ", pieces of " + std::to_string(piece));
      const std::vector<unsigned char> bytes = Pattern(size);
      RecordingCalls calls(fake);
      {
        UniqueFd fd = NewFile("out");
        DirectWriter writer(fd.get(), &calls, kBuffer, 2);
        WriteAll(writer, bytes, piece);
      }
      EXPECT_EQ(Read("out"), bytes);
      std::size_t directBytes = 0;
      for (const RecordingCalls::Call& call : calls.calls_) {
        if (!call.direct) continue;
        directBytes += call.size;
        EXPECT_EQ(call.size % kA, 0u);
        EXPECT_EQ(call.offset % static_cast<off_t>(kA), 0);
        EXPECT_EQ(call.address % kA, 0u);
      }
      // All but the tail that does not fill a block, where direct writes are taken.
      if (directHere_ || fake) {
        EXPECT_EQ(directBytes, size - size % kA);
      }
    }
}

TEST_F(DirectWriterTest, RefusalsAndShortWritesStillDeliverEveryByte) {
  const struct {
    const char* what;
    void (*set)(RecordingCalls&);
    bool direct;  // whether it stays direct (where the file system takes it)
  } cases[] = {
      {"the flag refused", [](RecordingCalls& c) { c.refuseFlag_ = true; }, false},
      {"a direct write refused", [](RecordingCalls& c) { c.failDirect_ = true, c.failError_ = EINVAL; }, false},
      {"interrupted once", [](RecordingCalls& c) { c.failAt_ = 2, c.failError_ = EINTR; }, true},
      {"every write short", [](RecordingCalls& c) { c.shortWrites_ = true; }, true},
      {"a direct write stopped at a sector", [](RecordingCalls& c) { c.sectorShort_ = true; }, true},
  };
  const std::vector<unsigned char> bytes = Pattern(7 * kBuffer + 123);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingCalls calls;
    c.set(calls);
    bool direct = false;
    {
      UniqueFd fd = NewFile("out");
      DirectWriter writer(fd.get(), &calls, kBuffer, 3);
      WriteAll(writer, bytes, 5000);
      direct = writer.Direct();
    }
    EXPECT_EQ(Read("out"), bytes);
    // Direct() turns false with the tail; before it, the writes tell.
    bool anyDirect = false;
    for (const RecordingCalls::Call& call : calls.calls_) anyDirect = anyDirect || call.direct;
    EXPECT_EQ(anyDirect, c.direct && directHere_);
    EXPECT_FALSE(direct);  // the tail went through the cache in every case
  }
}

TEST_F(DirectWriterTest, AFailedWriteIsReportedNeverAFinishedFile) {
  const struct {
    const char* what;
    void (*set)(RecordingCalls&);
    int error;
    std::size_t size = 9 * kBuffer + 5;
  } cases[] = {
      {"the disk full at the third write", [](RecordingCalls& c) { c.failAt_ = 3; }, ENOSPC},
      {"an I/O error at the first", [](RecordingCalls& c) { c.failAt_ = 1, c.failError_ = EIO; }, EIO},
      {"nothing written, no error", [](RecordingCalls& c) { c.zeroAt_ = 2; }, ENOSPC},
      {"the tail's flag cannot be cleared", [](RecordingCalls& c) { c.failClear_ = true; }, EIO},
      {"the last write fails", [](RecordingCalls& c) { c.failAt_ = 2; }, ENOSPC, kBuffer + 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<unsigned char> bytes = Pattern(c.size);
    RecordingCalls calls(true);  // a flag to clear on any file system
    c.set(calls);
    UniqueFd fd = NewFile("out");
    DirectWriter writer(fd.get(), &calls, kBuffer, 2);
    try {
      WriteAll(writer, bytes, 3000);
      ADD_FAILURE() << "finished";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.error) << e.what();
    }
  }
}

TEST_F(DirectWriterTest, GoesWithoutFinishWhileWritesWait) {
  // A caller that gives up (an exception between writes) destroys the writer with buffers queued:
  // it must neither hang nor touch freed buffers (the sanitizer builds tell); what reached the file
  // does not matter, the caller discards it.
  RecordingCalls calls;
  UniqueFd fd = NewFile("out");
  {
    DirectWriter writer(fd.get(), &calls, kBuffer, 4);
    const std::vector<unsigned char> bytes = Pattern(3 * kBuffer);
    writer.Write(bytes.data(), bytes.size());
  }
  EXPECT_LE(Read("out").size(), 3 * kBuffer);
}

TEST_F(DirectWriterTest, AFileWriterWrittenDirectLeavesTheCacheAlone) {
  const std::vector<unsigned char> bytes = Pattern((4 << 20) + 100);
  {
    FileWriter writer(FileDestination(FromUtf8(folder_), u"pack"), WriteMode::kViaTemporary, WritePath::kDirect);
    writer.Write(bytes.data(), 10);  // through the writer's own buffer first
    writer.Write(bytes.data() + 10, bytes.size() - 10);
    writer.Commit();
  }
  // Pages written past the cache are not in it (all but the tail's), until the file is read.
  UniqueFd fd(::open((folder_ + "/pack").c_str(), O_RDONLY | O_CLOEXEC));
  void* map = ::mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd.get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((bytes.size() + page - 1) / page);
  ASSERT_EQ(::mincore(map, bytes.size(), resident.data()), 0);
  ::munmap(map, bytes.size());
  std::size_t cached = 0;
  for (const unsigned char r : resident) cached += r & 1;
  EXPECT_EQ(Read("pack"), bytes);
  if (!bypassesCache_) GTEST_SKIP() << "direct writes on this file system pass through the cache";
  EXPECT_LE(cached, 1u);
}

}  // namespace
