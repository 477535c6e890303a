// The plan of a chunked entry: which groups the installed file holds, which chunks it reuses from
// anywhere in itself, which it fetches once in merged pack ranges, and which delta windows cost
// less than their missing chunks.
#include "ChunkPlan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace korvanta::platform;

// A chunk digest whose first byte decides the group cut: a letter below 4 ends a group.
ChunkDigest D(std::uint8_t first, std::uint8_t id) {
  ChunkDigest d{};
  d[0] = first;
  d[1] = id;
  return d;
}

FileChunks Installed(const std::vector<FileChunk>& chunks) {
  FileChunks file;
  file.chunks = chunks;
  for (const FileChunk& c : chunks) file.stamp.size += c.size;
  return file;
}

ChunkRecord Record(const ChunkDigest& digest, std::uint32_t size, std::uint32_t pack, std::uint64_t offset,
                   std::uint32_t stored) {
  return {digest, size, stored, pack, offset, stored < size ? ChunkCodec::kZstd : ChunkCodec::kRaw};
}

// The top of a new chunk list, every leaf at a made-up place of its own.
std::vector<ChunkGroup> Top(const std::vector<ChunkRecord>& chunks) {
  std::vector<ChunkDigest> digests;
  for (const ChunkRecord& c : chunks) digests.push_back(c.digest);
  std::vector<ChunkGroup> top;
  for (const GroupSpan& span : GroupChunks(digests)) {
    ChunkGroup g;
    g.digest = span.digest;
    g.chunkCount = static_cast<std::uint32_t>(span.count);
    for (std::size_t i = span.first; i < span.first + span.count; ++i) g.byteLength += chunks[i].size;
    g.leaf = {10000 * top.size(), 100};
    top.push_back(g);
  }
  return top;
}

std::vector<std::vector<ChunkRecord>> Leaves(const std::vector<ChunkRecord>& chunks, const std::vector<ChunkGroup>& top,
                                             const GroupMatch& match) {
  std::vector<std::vector<ChunkRecord>> leaves(top.size());
  std::size_t at = 0;
  for (std::size_t g = 0; g < top.size(); ++g) {
    if (!match.matched[g]) leaves[g].assign(chunks.begin() + static_cast<std::ptrdiff_t>(at),
                                            chunks.begin() + static_cast<std::ptrdiff_t>(at + top[g].chunkCount));
    at += top[g].chunkCount;
  }
  return leaves;
}

TEST(ChunkPlan, MergeRangesJoinsWhatTouchesOverlapsOrLiesWithinTheGap) {
  struct Case {
    const char* what;
    std::vector<ByteRange> in;
    std::uint64_t gap;
    std::vector<ByteRange> out;
  };
  const Case cases[] = {
      {"nothing", {}, 4096, {}},
      {"touching", {{0, 10}, {10, 5}}, 0, {{0, 15}}},
      {"unsorted and overlapping", {{50, 10}, {0, 20}, {15, 10}}, 0, {{0, 25}, {50, 10}}},
      {"one inside another", {{0, 100}, {10, 5}}, 0, {{0, 100}}},
      {"a gap within the join", {{0, 10}, {4106, 10}}, 4096, {{0, 4116}}},
      {"a gap one past the join", {{0, 10}, {4107, 10}}, 4096, {{0, 10}, {4107, 10}}},
      {"empty ranges dropped", {{5, 0}, {7, 3}}, 0, {{7, 3}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(MergeRanges(k.in, k.gap), k.out);
  }
}

TEST(ChunkPlan, ReusesEveryLocalChunkAndFetchesEachMissingOneOnceInMergedRanges) {
  // Installed: a b c | d e (groups end after c and e). New: a b x | d y x e z, where x appears
  // twice, and z lies far from y in the pack.
  const ChunkDigest a = D(9, 1), b = D(9, 2), c = D(1, 3), d = D(9, 4), e = D(2, 5);
  const ChunkDigest x = D(9, 6), y = D(9, 7), z = D(3, 8);
  const FileChunks installed = Installed({{a, 100}, {b, 200}, {c, 300}, {d, 400}, {e, 500}});
  const std::vector<ChunkRecord> now = {
      Record(a, 100, 0, 0, 100), Record(b, 200, 0, 100, 200), Record(x, 300, 1, 0, 150),
      Record(c, 300, 0, 300, 300), Record(d, 400, 0, 600, 400), Record(y, 250, 1, 150, 250),
      Record(x, 300, 1, 0, 150), Record(e, 500, 0, 1000, 500), Record(z, 90, 1, 100'000, 90)};
  const std::vector<ChunkGroup> top = Top(now);
  const GroupMatch match = MatchGroups(top, installed);
  ASSERT_EQ(match.matched, (std::vector<bool>{false, false, false})) << "every group holds a new chunk";
  const ChunkPlan plan = PlanChunks(match, Leaves(now, top, match), IndexLocalChunks(installed));

  ASSERT_EQ(plan.chunks.size(), now.size());
  const std::uint64_t localAt[] = {0, 100, 0, 300, 600, 0, 0, 1000, 0};
  const bool local[] = {true, true, false, true, true, false, false, true, false};
  for (std::size_t i = 0; i < now.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(plan.chunks[i].local, local[i]);
    if (local[i]) {
      EXPECT_EQ(plan.chunks[i].localOffset, localAt[i]);
    }
  }
  ASSERT_EQ(plan.fetch.size(), 3u) << "x once, y, z";
  EXPECT_EQ(plan.chunks[2].fetched, plan.chunks[6].fetched);
  EXPECT_EQ(plan.spillBytes, 300u + 250u + 90u);
  ASSERT_EQ(plan.packs.size(), 1u);
  EXPECT_EQ(plan.packs[0].pack, 1u);
  EXPECT_EQ(plan.packs[0].ranges, (std::vector<ByteRange>{{0, 400}, {100'000, 90}}));
  EXPECT_EQ(plan.fetchBytes, 490u);
  EXPECT_EQ(plan.Requests(), 2u);
}

TEST(ChunkPlan, MatchedGroupsNeedNoLeafAndAGroupOfOtherLengthsIsNoMatch) {
  const ChunkDigest a = D(9, 1), b = D(1, 2), c = D(9, 3), d = D(0, 4), x = D(2, 5);
  const FileChunks installed = Installed({{a, 100}, {b, 100}, {c, 100}, {d, 100}});
  // New: a b | c d | x: the first two groups are the installed file's own.
  std::vector<ChunkRecord> now = {Record(a, 100, 0, 0, 100), Record(b, 100, 0, 100, 100), Record(c, 100, 0, 200, 100),
                                  Record(d, 100, 0, 300, 100), Record(x, 100, 0, 400, 100)};
  std::vector<ChunkGroup> top = Top(now);
  GroupMatch match = MatchGroups(top, installed);
  EXPECT_EQ(match.matched, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(match.leaves, (std::vector<ByteRange>{top[2].leaf}));
  EXPECT_EQ(match.leafBytes, 100u);
  ASSERT_EQ(match.known[1].size(), 2u);
  EXPECT_EQ(match.known[1][0].digest, c);
  const ChunkPlan plan = PlanChunks(match, Leaves(now, top, match), IndexLocalChunks(installed));
  EXPECT_EQ(plan.fetch.size(), 1u);
  EXPECT_EQ(plan.chunks[3].localOffset, 300u);

  // The same digests with another length: the top's group is not the installed one.
  top[0].byteLength += 1;
  match = MatchGroups(top, installed);
  EXPECT_EQ(match.matched, (std::vector<bool>{false, true, false}));
  EXPECT_EQ(match.leaves, (std::vector<ByteRange>{top[0].leaf, top[2].leaf}));
}

TEST(ChunkPlan, DeltaWindowsAreTakenOnlyWhenCheaperAndTheirChunksAreNotFetched) {
  const ChunkDigest a = D(9, 1), x = D(9, 2), y = D(9, 3), b = D(9, 4);
  const FileChunks installed = Installed({{a, 1000}, {b, 1000}});
  // New: a x | y b, each half a window; x is also the last chunk of window 1.
  const std::vector<ChunkRecord> now = {Record(a, 1000, 0, 0, 1000), Record(x, 1000, 0, 1000, 800),
                                        Record(y, 1000, 0, 1800, 900), Record(x, 1000, 0, 1000, 800),
                                        Record(b, 1000, 0, 2700, 1000)};
  const std::vector<ChunkGroup> top = Top(now);
  const GroupMatch match = MatchGroups(top, installed);
  const ChunkPlan plan = PlanChunks(match, Leaves(now, top, match), IndexLocalChunks(installed));
  ChunkDelta delta;
  delta.windows = {{{0, 2000}, "", {0, 100}, {}}, {{2000, 3000}, "", {100, 2000}, {}}};
  // Window 0's frame (100) beats x (800); window 1's (2000) loses to y (900; x already counted).
  const std::vector<bool> chosen = ChooseDeltaWindows(plan, delta);
  EXPECT_EQ(chosen, (std::vector<bool>{true, false}));
  const ChunkPlan with = WithDeltaWindows(plan, delta, chosen);
  EXPECT_TRUE(with.chunks[1].windowed);
  EXPECT_FALSE(with.chunks[3].windowed);
  EXPECT_EQ(with.fetch.size(), 2u) << "x is still needed in window 1";
  EXPECT_EQ(with.fetchBytes, 1700u);
  const ChunkPlan both = WithDeltaWindows(plan, delta, {true, true});
  EXPECT_TRUE(both.fetch.empty());
  EXPECT_EQ(both.fetchBytes, 0u);

  // A window that ends inside a chunk: the delta does not fit the index and is not used.
  delta.windows = {{{0, 1500}, "", {0, 100}, {}}, {{1500, 3500}, "", {100, 100}, {}}};
  EXPECT_TRUE(ChooseDeltaWindows(plan, delta).empty());
}

}  // namespace
