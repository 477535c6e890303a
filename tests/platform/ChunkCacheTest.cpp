// The chunk lists of installed files: cut in one pass with the content digest, kept across runs by
// stamp and sizes, and any damaged or foreign cache read as an empty one.
#include "ChunkCache.h"
#include "ChunkIndex.h"

#include "Install.h"
#include "Signing.h"
#include "UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

using namespace korvanta::platform;
namespace fs = std::filesystem;

// The chunk sizes every cut here uses; Find compares them too, so a list saved under these is not
// found under {256, 2048, 4096}, and the damaged-cache cases expect them in the text as " 256 1024
// 4096 ".
constexpr ChunkSizes kSizes{256, 1024, 4096};
// One hour in nanoseconds, 3600 × 10^9 = 3.6 × 10^12, built in int64 so the product does not
// overflow int; added to a stamp, it gives a save time far past the file's last change.
constexpr std::int64_t kLongAfter = std::int64_t{3600} * 1'000'000'000;

// The same seed gives the same bytes, so the chunk boundaries and digests the tests check repeat
// on every run; each byte is the low eight bits of one 64-bit draw.
std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  return data;
}

// Hex SHA-256 of the bytes, in the form FileChunks::sha256 holds, so whole-file and per-chunk
// digests can be checked against a separate hash.
std::string HexOf(std::string_view bytes) {
  Sha256 hash;
  hash.Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hash.FinalHex();
}

// Lowercase hex, high nibble first, so a raw ChunkDigest compares with the Sha256 hex above; a
// byte 0x3c becomes "3c".
std::string HexOf(const ChunkDigest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const std::uint8_t byte : digest) (hex += kHex[byte >> 4]) += kHex[byte & 15];
  return hex;
}

// Gives each test its own folder, named by process id and test name so that concurrent runs and
// other tests use separate files, and keeps that folder open as a directory for Save and Load.
class ChunkCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = fs::temp_directory_path() / ("chunk-cache-" + std::to_string(::getpid()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears whatever an earlier run with the same pid and test name left behind, before the
    // folder is made afresh.
    fs::remove_all(folder);
    fs::create_directories(folder);
    dirFd.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  void TearDown() override { fs::remove_all(folder); }
  // Writes content to one file, opens it read-only and cuts it with a buffer of `block` bytes; a
  // failed cut is recorded as a test failure and an empty FileChunks is returned so the caller can
  // go on.
  FileChunks Chunk(const std::string& content, std::size_t block) {
    const fs::path path = folder / "file";
    // The unnamed stream closes at the end of this statement, so every byte is written before the
    // file is opened.
    std::ofstream(path, std::ios::binary) << content;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::vector<unsigned char> buffer(block);
    auto chunks = ChunkFile(fd.get(), kSizes, buffer);
    EXPECT_TRUE(chunks);
    return chunks ? *chunks : FileChunks{};
  }
  fs::path folder;
  UniqueFd dirFd;
};

TEST_F(ChunkCacheTest, ChunkFileMatchesTheChunkerAndDigestsEveryPieceWhateverTheBlockSize) {
  const std::string content = RandomBytes(300'000, 7);
  // A reference cut made in memory: each value is the exclusive end offset of one chunk, so ends
  // {300, 1500} mean chunks of 300 and 1200 bytes.
  const std::vector<std::uint64_t> ends = ChunkEnds(kSizes, content.data(), content.size());
  // Chunks spanning many blocks, a few, about one, dozens inside one block, the file in one block.
  for (const std::size_t block : {1u, 100u, 4096u, 65'536u, 1u << 20}) {
    SCOPED_TRACE(block);
    const FileChunks chunks = Chunk(content, block);
    EXPECT_EQ(chunks.sha256, HexOf(content));
    ASSERT_EQ(chunks.chunks.size(), ends.size());
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      EXPECT_EQ(chunks.chunks[i].size, ends[i] - start);
      EXPECT_EQ(HexOf(chunks.chunks[i].digest), HexOf(std::string_view(content).substr(start, ends[i] - start)));
      start = ends[i];
    }
  }
  EXPECT_TRUE(Chunk("", 4096).chunks.empty());
}

TEST_F(ChunkCacheTest, ACutWithoutDigestsIsTheSameCutAndItsDigestsComeLater) {
  const std::string content = RandomBytes(300'000, 9);
  const fs::path path = folder / "file";
  std::ofstream(path, std::ios::binary) << content;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  for (const std::size_t block : {100u, 65'536u}) {
    SCOPED_TRACE(block);
    std::vector<unsigned char> buffer(block);
    const std::optional<FileChunks> whole = ChunkFile(fd.get(), kSizes, buffer);
    std::optional<FileChunks> cut = CutFile(fd.get(), kSizes, buffer);
    ASSERT_TRUE(whole && cut);
    EXPECT_EQ(cut->sha256, whole->sha256);
    ASSERT_EQ(cut->chunks.size(), whole->chunks.size());
    for (std::size_t i = 0; i < cut->chunks.size(); ++i) {
      EXPECT_EQ(cut->chunks[i].size, whole->chunks[i].size);
      EXPECT_EQ(cut->chunks[i].digest, ChunkDigest{}) << "left for later";
    }
    // Fills in the digests of the given list in place; afterwards the list equals what ChunkFile
    // produced in one pass.
    ASSERT_TRUE(DigestChunks(fd.get(), *cut));
    EXPECT_EQ(cut->chunks, whole->chunks);
  }
  // A file changed since the cut: its digests cannot be trusted to describe the cut.
  std::vector<unsigned char> buffer(4096);
  std::optional<FileChunks> cut = CutFile(fd.get(), kSizes, buffer);
  ASSERT_TRUE(cut);
  // Appending changes the file's size, so the file no longer matches what the cut recorded.
  std::ofstream(path, std::ios::binary | std::ios::app) << "changed";
  EXPECT_FALSE(DigestChunks(fd.get(), *cut));
  // `between` runs on this thread, and what it throws stops the digests and reaches the caller.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  cut = CutFile(fd.get(), kSizes, buffer);
  ASSERT_TRUE(cut);
  const std::thread::id caller = std::this_thread::get_id();
  int calls = 0;
  EXPECT_THROW(DigestChunks(fd.get(), *cut, [&] {
                 EXPECT_EQ(std::this_thread::get_id(), caller);
                 throw std::runtime_error("stop");
               }),
               std::runtime_error);
  // With a callback that returns normally, the digests finish and the callback is called at least
  // once.
  EXPECT_TRUE(DigestChunks(fd.get(), *cut, [&] { ++calls; }));
  EXPECT_GT(calls, 0);
  // A list no cut of this file could make (a chunk past the largest size).
  FileChunks foreign = *cut;
  foreign.chunks = {{ChunkDigest{}, static_cast<std::uint32_t>(2 * kMaxChunkSizeLimit)}};
  EXPECT_FALSE(DigestChunks(fd.get(), foreign));
}

TEST_F(ChunkCacheTest, ChunkFileCallsBackBetweenBlocksOnItsThreadAndStopsWhenTheFileChanges) {
  const std::string content = RandomBytes(100'000, 3);
  const fs::path path = folder / "file";
  std::ofstream(path, std::ios::binary) << content;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<unsigned char> buffer(10'000);
  const std::thread::id caller = std::this_thread::get_id();
  int calls = 0;
  EXPECT_TRUE(ChunkFile(fd.get(), kSizes, buffer, [&] {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    ++calls;
  }));
  // 100,000 bytes read through a 10,000-byte buffer; the test expects ten calls, one for each full
  // block.
  EXPECT_EQ(calls, 10);

  // A throw stops the cut and reaches the caller.
  calls = 0;
  EXPECT_THROW(ChunkFile(fd.get(), kSizes, buffer, [&] {
                 if (++calls == 3) throw std::runtime_error("stop");
               }),
               std::runtime_error);
  // The throw on the third call ends the cut, so no fourth call happens.
  EXPECT_EQ(calls, 3);

  // Bytes added while the file is read (its size, unlike its times, changes at once): nothing.
  calls = 0;
  // The fifth call appends to the file in the middle of the read, and ChunkFile returns an empty
  // optional rather than a cut of bytes that changed.
  EXPECT_FALSE(ChunkFile(fd.get(), kSizes, buffer, [&] {
    if (++calls == 5) std::ofstream(path, std::ios::binary | std::ios::app) << "changed";
  }));
}

TEST_F(ChunkCacheTest, SavedListsAreFoundOnlyUnderTheSameStampAndSizes) {
  const FileChunks chunks = Chunk(RandomBytes(20'000, 1), 4096);
  ChunkCache cache;
  cache.Remember("data/pack.bin", chunks);
  // The save's start time, an hour past the later of the file's modified and changed times; a
  // stamp at the save time itself is dropped, as the last case below shows.
  const std::int64_t began = std::max(chunks.stamp.modifiedNs, chunks.stamp.changedNs) + kLongAfter;
  ASSERT_TRUE(cache.Save(dirFd.get(), began));
  const ChunkCache back = ChunkCache::Load(dirFd.get());
  // Lookup needs the path, the exact stamp and the same chunk sizes; each of the three misses
  // below changes just one of them.
  const FileChunks* found = back.Find("data/pack.bin", chunks.stamp, kSizes);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->chunks, chunks.chunks);
  EXPECT_EQ(found->sha256, chunks.sha256);

  FileStamp touched = chunks.stamp;
  touched.modifiedNs += 1;
  EXPECT_FALSE(back.Find("data/pack.bin", touched, kSizes));
  EXPECT_FALSE(back.Find("data/pack.bin", chunks.stamp, ChunkSizes{256, 2048, 4096}));
  EXPECT_FALSE(back.Find("data/other.bin", chunks.stamp, kSizes));

  // Only what was remembered this time is saved again; a stamp too close to the start is not.
  ChunkCache next = back;
  ASSERT_TRUE(next.Save(dirFd.get(), began));
  EXPECT_FALSE(ChunkCache::Load(dirFd.get()).Find("data/pack.bin", chunks.stamp, kSizes));
  ChunkCache fresh;
  fresh.Remember("data/pack.bin", chunks);
  // A save time equal to the file's modified time is too close, so ToText leaves the list out.
  EXPECT_FALSE(ChunkCache::FromText(fresh.ToText(chunks.stamp.modifiedNs)).Find("data/pack.bin", chunks.stamp, kSizes));
}

TEST_F(ChunkCacheTest, DamagedOrForeignCachesReadAsEmpty) {
  FileChunks chunks = Chunk(RandomBytes(5'000, 2), 4096);
  chunks.stamp.modifiedNs = chunks.stamp.changedNs = 0;
  ChunkCache cache;
  cache.Remember("a b", chunks);
  const std::string good = cache.ToText(kLongAfter);
  ASSERT_TRUE(ChunkCache::FromText(good).Find("a b", chunks.stamp, kSizes));

  // The start of the line after the "file " line, which is the first chunk line and begins with
  // that chunk's hex digest.
  const std::size_t firstChunk = good.find('\n', good.find("file ")) + 1;
  std::string longChunk = good;  // a chunk longer than the maximum size
  // Swaps the first chunk's size, found after the blank that follows its digest, for 999999.
  longChunk.replace(longChunk.find(' ', firstChunk) + 1, std::to_string(chunks.chunks[0].size).size(), "999999");
  std::string wrongSum = good;   // the chunks no longer add up to the file's size
  // Raises the size on the file line by one, so the chunk sizes no longer add up to it.
  wrongSum.replace(wrongSum.find("file ") + 5, std::to_string(chunks.stamp.size).size(),
                   std::to_string(chunks.stamp.size + 1));
  std::string upperHex = good;
  upperHex[firstChunk] = 'A';
  std::string hugeCount = good;  // a count far beyond what the bytes could hold
  // The file line ends with the chunk count followed by the path, so the count is found just
  // before " a b".
  const std::string countField = " " + std::to_string(chunks.chunks.size()) + " a b\n";
  hugeCount.replace(hugeCount.find(countField), countField.size(), " 99999999999 a b\n");
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"another form", "korvanta-chunk-cache 2\n" + good.substr(good.find('\n') + 1)},
      {"the hash cache's form", "korvanta-hash-cache 1\n"},
      {"cut short", good.substr(0, good.size() - 3)},
      {"a chunk line missing", good.substr(0, good.rfind('\n', good.size() - 2) + 1)},
      {"a chunk too long", longChunk},
      {"sizes that do not add up", wrongSum},
      {"uppercase hex", upperHex},
      {"a count past the bytes", hugeCount},
      {"bad chunk sizes", std::string(good).replace(good.find(" 256 1024 4096 "), 15, " 256 1000 4096 ")},
      {"a stray line", good + "junk\n"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    // Each damaged text must yield a cache in which the list is simply not found.
    EXPECT_FALSE(ChunkCache::FromText(text).Find("a b", chunks.stamp, kSizes));
  }
}

}  // namespace
