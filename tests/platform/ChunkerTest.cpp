#include "Chunker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace korvanta::platform;
using Ends = std::vector<std::uint64_t>;

std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&data[i], &v, std::min<std::size_t>(8, size - i));
  }
  return data;
}

// Text-like data: few distinct bytes and many repeats, where a weak hash would cut badly.
std::string TextBytes(std::size_t size, std::uint64_t seed) {
  static const char* const words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta ", "eta, "};
  std::mt19937_64 rng(seed);
  std::string data;
  while (data.size() < size) data += words[rng() % 7];
  data.resize(size);
  return data;
}

Ends Cut(const ChunkSizes& sizes, const std::string& data) { return ChunkEnds(sizes, data.data(), data.size()); }

std::vector<std::string> Chunks(const std::string& data, const Ends& ends) {
  std::vector<std::string> chunks;
  std::uint64_t start = 0;
  for (std::uint64_t end : ends) {
    chunks.push_back(data.substr(start, end - start));
    start = end;
  }
  return chunks;
}

// The rule written out the slow way, from its definition and not from the chunker's loop: the
// table from its seed, and at every candidate position the hash of the window recomputed from the
// bytes themselves (only those of the chunk at or past min - 64).
Ends ReferenceEnds(const ChunkSizes& s, const std::string& data) {
  std::uint64_t gear[256];
  std::uint64_t state = 0x4B6F7276616E7461ULL;
  for (auto& g : gear) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    g = z ^ (z >> 31);
  }
  unsigned bits = 0;
  while ((1u << bits) < s.avg) ++bits;
  const std::uint64_t strict = ~std::uint64_t{0} << (64 - (bits + 2));
  const std::uint64_t loose = ~std::uint64_t{0} << (64 - (bits - 2));
  Ends ends;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t length = 0;
    for (std::size_t k = s.min - 1; k < s.max && start + k < data.size(); ++k) {
      std::uint64_t h = 0;
      for (std::size_t j = 0; j < 64 && j + (s.min - 64) <= k; ++j)
        h += gear[static_cast<unsigned char>(data[start + k - j])] << j;
      if ((h & (k + 1 < s.avg ? strict : loose)) == 0 || k + 1 == s.max) {
        length = k + 1;
        break;
      }
    }
    if (length == 0) length = std::min<std::size_t>(data.size() - start, s.max);
    start += length;
    ends.push_back(start);
  }
  return ends;
}

const ChunkSizes kSmall{256, 1024, 4096};
const ChunkSizes kPublished{16 * 1024, 64 * 1024, 256 * 1024};

TEST(Chunker, FollowsTheRuleAsWrittenOut) {
  struct Case {
    const char* name;
    ChunkSizes sizes;
    std::string data;
  } cases[] = {
      {"random", kSmall, RandomBytes(300'000, 1)},
      {"text", kSmall, TextBytes(300'000, 2)},
      {"min = avg", {512, 512, 2048}, RandomBytes(100'000, 3)},
      {"avg = max", {64, 1024, 1024}, RandomBytes(100'000, 4)},
      {"zeros: every chunk the longest", kSmall, std::string(50'000, '\0')},
  };
  for (const Case& c : cases) {
    const Ends ends = Cut(c.sizes, c.data);
    EXPECT_EQ(ends, ReferenceEnds(c.sizes, c.data)) << c.name;
    // The normalized masks keep the sizes near the average on real data; a wrong mask width
    // halves or doubles it.
    if (c.name == std::string("random") || c.name == std::string("text")) {
      const double mean = static_cast<double>(c.data.size()) / static_cast<double>(ends.size());
      EXPECT_GT(mean, 0.8 * c.sizes.avg) << c.name;
      EXPECT_LT(mean, 1.5 * c.sizes.avg) << c.name;
    }
  }
}

TEST(Chunker, EveryChunkWithinTheLimitsAndTheStreamCoveredExactly) {
  struct Case {
    const char* name;
    ChunkSizes sizes;
    std::string data;
  } cases[] = {
      {"random", kPublished, RandomBytes(8 << 20, 5)},
      {"text", kPublished, TextBytes(4 << 20, 6)},
      {"zeros", kPublished, std::string(3 << 20, '\0')},
      {"one byte repeated", kSmall, std::string(100'000, 'x')},
      {"min = avg = max", {4096, 4096, 4096}, RandomBytes(100'001, 7)},
  };
  for (const Case& c : cases) {
    const Ends ends = Cut(c.sizes, c.data);
    ASSERT_FALSE(ends.empty()) << c.name;
    EXPECT_EQ(ends.back(), c.data.size()) << c.name;
    std::uint64_t start = 0;
    for (std::size_t i = 0; i < ends.size(); ++i) {
      const std::uint64_t length = ends[i] - start;
      EXPECT_LE(length, c.sizes.max) << c.name << " chunk " << i;
      if (i + 1 < ends.size()) {
        EXPECT_GE(length, c.sizes.min) << c.name << " chunk " << i;
      }
      EXPECT_GT(length, 0u) << c.name << " chunk " << i;
      start = ends[i];
    }
  }
}

TEST(Chunker, EmptyAndTinyInputs) {
  struct Case {
    std::size_t size;
    Ends ends;
  } cases[] = {
      {0, {}}, {1, {1}}, {63, {63}}, {255, {255}}, {256, {256}},
      // Past max with nothing that cuts: the longest chunk, then the rest.
      {4097, {4096, 4097}},
  };
  for (const Case& c : cases) EXPECT_EQ(Cut(kSmall, std::string(c.size, '\0')), c.ends) << c.size;

  // Finish without bytes adds nothing; a reused chunker starts again at offset 0.
  Chunker chunker(kSmall);
  Ends ends;
  chunker.Finish(ends);
  EXPECT_TRUE(ends.empty());
  const std::string data = RandomBytes(20'000, 8);
  chunker.Feed(data.data(), data.size(), ends);
  chunker.Finish(ends);
  EXPECT_EQ(chunker.Offset(), 0u);
  Ends again;
  chunker.Feed(data.data(), data.size(), again);
  chunker.Finish(again);
  EXPECT_EQ(again, ends);
}

TEST(Chunker, SameCutsHoweverTheStreamIsSplit) {
  const std::string data = RandomBytes(3 << 20, 9) + TextBytes(1 << 20, 10) + std::string(600'000, '\0');
  for (const ChunkSizes& sizes : {kSmall, kPublished}) {
    const Ends whole = Cut(sizes, data);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{63}, std::size_t{64}, std::size_t{4093},
                              std::size_t{65536}, std::size_t{1'000'003}}) {
      if (piece == 1 && sizes.avg > 1024) continue;  // byte by byte over 4 MiB proves nothing more
      Chunker chunker(sizes);
      Ends ends;
      for (std::size_t at = 0; at < data.size(); at += piece)
        chunker.Feed(data.data() + at, std::min(piece, data.size() - at), ends);
      EXPECT_EQ(chunker.Offset(), data.size());
      chunker.Finish(ends);
      EXPECT_EQ(ends, whole) << "pieces of " << piece << ", avg " << sizes.avg;
    }
    // Pieces of varying odd sizes, empty ones included.
    std::mt19937_64 rng(11);
    Chunker chunker(sizes);
    Ends ends;
    for (std::size_t at = 0; at < data.size();) {
      const std::size_t piece = std::min<std::size_t>(rng() % 9000, data.size() - at);
      chunker.Feed(data.data() + at, piece, ends);
      at += piece;
    }
    chunker.Finish(ends);
    EXPECT_EQ(ends, whole) << "varying pieces, avg " << sizes.avg;
  }
}

// An edit changes only the chunks around it: those wholly before it are the same, and after at most
// a few chunks the cuts fall on the same bytes again, shifted by what was inserted or removed.
TEST(Chunker, EditsMoveOnlyTheCutsNearThem) {
  const std::string base = RandomBytes(4 << 20, 12) + TextBytes(2 << 20, 13);
  struct Edit {
    const char* name;
    std::size_t at;
    std::size_t removed;
    std::string inserted;
  } edits[] = {
      {"one byte inserted at the start", 0, 0, "!"},
      {"64 KiB inserted in the random part", 1'500'000, 0, RandomBytes(65536, 14)},
      {"5000 bytes removed in the random part", 3'000'001, 5000, ""},
      {"10 bytes overwritten in the text part", 5'000'000, 10, "0123456789"},
      {"a chunk's worth replaced", 2'222'222, 70'000, RandomBytes(50'000, 15)},
      {"appended at the end", base.size(), 0, "tail"},
  };
  for (const Edit& e : edits) {
    std::string edited = base;
    edited.replace(e.at, e.removed, e.inserted);
    const Ends before = Cut(kPublished, base);
    const Ends after = Cut(kPublished, edited);

    // Cuts at or before the edit stay (the stream's end is no cut).
    for (std::size_t i = 0; i + 1 < before.size() && before[i] <= e.at; ++i)
      ASSERT_EQ(after.at(i), before[i]) << e.name;

    // Chunks of the new file not found in the old: the edited region's and at most two more.
    const auto oldChunks = Chunks(base, before);
    const std::set<std::string> known(oldChunks.begin(), oldChunks.end());
    std::size_t newBytes = 0;
    std::size_t newChunks = 0;
    for (const std::string& chunk : Chunks(edited, after))
      if (!known.count(chunk)) {
        newBytes += chunk.size();
        ++newChunks;
      }
    EXPECT_LE(newBytes, e.inserted.size() + 3 * kPublished.max) << e.name;
    EXPECT_LE(newChunks, 2 + e.inserted.size() / kPublished.min) << e.name;
    EXPECT_GE(newChunks, 1u) << e.name;
  }
}

TEST(Chunker, RefusesSizesOutsideTheRule) {
  const ChunkSizes bad[] = {
      {0, 1024, 4096},      // min below the window
      {63, 1024, 4096},     // min below the window
      {2048, 1024, 4096},   // min above avg
      {256, 4096, 2048},    // avg above max
      {256, 1000, 4096},    // avg not a power of two
      {64, 128, 4096},      // avg too small for the loose mask
      {64, 1024, (1u << 30) + 1},
  };
  for (const ChunkSizes& s : bad) {
    EXPECT_THROW(Chunker{s}, std::invalid_argument) << s.min << " " << s.avg << " " << s.max;
  }
  EXPECT_NO_THROW(Chunker({64, 256, 256}));
}

}  // namespace
