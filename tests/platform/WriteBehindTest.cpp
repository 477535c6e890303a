/*
 * Tests WriteBehind on real files in a fresh folder. Each written range is reported with Written,
 * and InFlight must stay within the byte lag and range count given to the constructor. Closing is
 * called before the writer's descriptor goes, and WaitOldest is called until it returns false,
 * which must leave nothing in flight. A pipe is never counted.
 */
#include "UniqueFd.h"
#include "WriteBehind.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace korvanta::platform;

class WriteBehindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the created folder's path.
    char pattern[] = "/var/tmp/korvanta-writebehind-XXXXXX";  // on disk: tmpfs has no write-back
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // A new file with `size` bytes written; returns its descriptor.
  UniqueFd File(const std::string& name, std::size_t size) {
    UniqueFd fd(::open((folder_ + "/" + name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const std::vector<char> bytes(size, 'w');
    EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
  }

  std::string folder_;
};

TEST_F(WriteBehindTest, KeepsWhatIsInFlightWithinItsBounds) {
  // 64 KiB per chunk. In the second case, ten one-chunk files against three ranges cap in-flight
  // data at three chunks.
  constexpr off_t kChunk = 64 << 10;
  const struct {
    const char* what;
    off_t lag;
    std::size_t ranges;
    int fileCount, chunksPerFile;
    off_t mostInFlight;
  } cases[] = {
      {"one long file, bound by bytes", 4 * kChunk, 64, 1, 20, 4 * kChunk},
      {"many small files, bound by ranges", 1 << 30, 3, 10, 1, 3 * kChunk},
      {"files of several chunks, bound by bytes", 5 * kChunk, 64, 4, 3, 5 * kChunk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBehind behind(c.lag, c.ranges);
    off_t total = 0;
    for (int f = 0; f < c.fileCount; ++f) {
      UniqueFd fd = File("f" + std::to_string(f), static_cast<std::size_t>(kChunk * c.chunksPerFile));
      for (int k = 0; k < c.chunksPerFile; ++k) {
        behind.Written(fd.get(), k * kChunk, (k + 1) * kChunk);
        total += kChunk;
        // The cap is the lesser of the bound and the bytes written so far, since no more than was
        // written can be in flight.
        EXPECT_LE(behind.InFlight(), std::min(c.mostInFlight, total));
        EXPECT_GT(behind.InFlight(), 0);
      }
      // Closed by its writer: what is still in flight is waited for through a kept descriptor.
      behind.Closing(fd.get());
    }
    int waits = 0;
    while (behind.WaitOldest()) ++waits;
    EXPECT_GT(waits, 0);
    EXPECT_EQ(behind.InFlight(), 0);
    // Once drained, a further wait finds nothing.
    EXPECT_FALSE(behind.WaitOldest());
  }
}

TEST_F(WriteBehindTest, APipeIsLeftAlone) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd reader(ends[0]), writer(ends[1]);
  WriteBehind behind;
  behind.Written(writer.get(), 0, 10);
  EXPECT_EQ(behind.InFlight(), 0);
  EXPECT_FALSE(behind.WaitOldest());
}

}  // namespace
