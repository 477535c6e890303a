// The plan of a chunked entry: which groups the installed file holds, which chunks it reuses from
// anywhere in itself, which it fetches once in merged pack ranges, and which delta windows cost
// less than their missing chunks.
#include "ChunkPlan.h"

#include <gtest/gtest.h>

#include <algorithm>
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

TEST(ChunkPlan, TwoRecordsAtOnePlaceOfAPackMustBeTheSameChunk) {
  // A repeated chunk is fetched once; two different chunks claiming one place make the index
  // contradict itself (a copy sized by one record would overrun the other's place).
  const ChunkDigest x = D(9, 6), other = D(9, 7), end = D(3, 8);
  struct Case {
    const char* what;
    ChunkRecord second;
    bool contradictory;
  };
  const Case cases[] = {
      {"the same chunk again", Record(x, 300, 1, 0, 150), false},
      {"another size", Record(x, 100, 1, 0, 150), true},
      {"another stored size", Record(x, 300, 1, 0, 140), true},
      {"another digest", Record(other, 300, 1, 0, 150), true},
      {"another codec", ChunkRecord{x, 300, 150, 1, 0, ChunkCodec::kRaw}, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::vector<ChunkRecord> now = {Record(x, 300, 1, 0, 150), k.second, Record(end, 90, 1, 1000, 90)};
    const std::vector<ChunkGroup> top = Top(now);
    const GroupMatch match = MatchGroups(top, Installed({}));
    const ChunkPlan plan = PlanChunks(match, Leaves(now, top, match), IndexLocalChunks(Installed({})));
    EXPECT_EQ(plan.contradictory, k.contradictory);
    if (!k.contradictory) {
      EXPECT_EQ(plan.fetch.size(), 2u);
    }
  }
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

TEST(ChunkPlan, AFileThatIsTheDeltasBaseIsMadeByItsWindowsAlone) {
  ChunkDelta delta;
  const auto window = [](std::uint64_t offset, std::uint64_t length) {
    DeltaWindow w;
    w.range = {offset, length};
    return w;
  };
  // Pieces never larger than the largest chunk, cut at every window's end.
  delta.windows = {window(0, kUnknownPieceBytes + 10), window(kUnknownPieceBytes + 10, 5)};
  const ChunkPlan plan = PlanOfWindows(delta, kUnknownPieceBytes + 15);
  std::vector<std::uint32_t> sizes;
  for (const PlannedChunk& piece : plan.chunks) {
    sizes.push_back(piece.size);
    EXPECT_TRUE(piece.windowed && !piece.known && !piece.local);
  }
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{kUnknownPieceBytes, 10, 5}));
  EXPECT_TRUE(PlanIsComplete(plan));
  EXPECT_TRUE(plan.fetch.empty() && plan.packs.empty() && plan.fetchBytes == 0);
  // Windows that leave a gap, or end short of the content: no plan.
  EXPECT_TRUE(PlanOfWindows(delta, kUnknownPieceBytes + 16).chunks.empty());
  delta.windows[1].range.offset += 1;
  EXPECT_TRUE(PlanOfWindows(delta, kUnknownPieceBytes + 16).chunks.empty());
}

TEST(ChunkPlan, AWindowIsTakenUnreadWhenItsFrameCostsNoMoreThanTheLeavesItWouldNeed) {
  // Twelve chunks of 700,000 bytes in six groups of two (g0 .. g5, each leaf 100 bytes); windows
  // w0 = g0 g1, w1 = g2 g3 and the first half of g4, w2 = the rest of g4 and g5. The installed file
  // holds g1 whole and g2's chunks in another order (g2 unmatched, its chunks local).
  constexpr std::uint32_t kSize = 700'000;
  std::vector<ChunkRecord> now;
  for (std::uint8_t i = 0; i < 12; ++i)
    now.push_back(Record(D(i % 2 ? 1 : 9, i), kSize, 0, std::uint64_t{kSize} * i, kSize));
  const FileChunks installed = Installed({{now[2].digest, kSize}, {now[3].digest, kSize}, {now[5].digest, kSize},
                                          {now[4].digest, kSize}, {D(0, 99), kSize}});
  const std::vector<ChunkGroup> top = Top(now);
  ASSERT_EQ(top.size(), 6u);
  const GroupMatch match = MatchGroups(top, installed);
  ASSERT_EQ(match.matched, (std::vector<bool>{false, true, false, false, false, false}));
  const auto window = [&](std::uint64_t firstChunk, std::uint64_t chunks, std::uint64_t frame) {
    return DeltaWindow{{firstChunk * kSize, chunks * kSize}, "", {0, frame}, {}};
  };
  ChunkDelta delta;
  struct Case {
    const char* what;
    std::uint64_t frames[3];  // the leaves each window reaches: 100, 300 and 200 bytes
    std::uint64_t maxFrame;
    std::vector<bool> framed;
    std::vector<bool> leaves;  // per group: fetched
  };
  const Case cases[] = {
      {"every frame at most its leaves", {100, 300, 200}, 1000, {true, true, true}, {false, false, false, false, false, false}},
      {"w1's frame beats g2's and g3's leaves; g4's is fetched for w2", {101, 200, 201}, 1000, {false, true, false},
       {true, false, false, false, true, true}},
      {"w1's frame beats g2's, g3's and g4's leaves, but g4's is fetched for w2", {101, 300, 201}, 1000,
       {false, false, false}, {true, false, true, true, true, true}},
      {"frames above the limit", {100, 300, 200}, 150, {true, false, false}, {false, false, true, true, true, true}},
      {"g4's leaf is fetched for w1 anyway: w2's frame beats only g5's", {100, 1000, 150}, 1000, {true, false, false},
       {false, false, true, true, true, true}},
      {"w2's frame beats g5's leaf alone", {100, 1000, 100}, 1000, {true, false, true}, {false, false, true, true, true, false}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    delta.windows = {window(0, 4, k.frames[0]), window(4, 5, k.frames[1]), window(9, 3, k.frames[2])};
    const std::vector<bool> framed = FramesBeforeLeaves(top, match, delta, k.maxFrame);
    EXPECT_EQ(framed, k.framed);
    const std::vector<bool> needed = LeavesNeeded(top, match, &delta, framed);
    EXPECT_EQ(needed, k.leaves);
    // The plan from the fetched leaves alone: unknown pieces exactly in the windows taken unread,
    // none longer than a chunk may be or reaching over a window's end.
    std::vector<std::vector<ChunkRecord>> leaves = Leaves(now, top, match);
    for (std::size_t g = 0; g < leaves.size(); ++g)
      if (!needed[g]) leaves[g].clear();
    const ChunkPlan plan = PlanChunks(top, match, leaves, IndexLocalChunks(installed), delta);
    std::uint64_t at = 0;
    for (const PlannedChunk& chunk : plan.chunks) {
      std::size_t w = 0;
      while (delta.windows[w].range.end() <= at) ++w;
      if (!chunk.known) {
        EXPECT_TRUE(framed[w]) << "an unknown piece at " << at;
        EXPECT_LE(chunk.size, kUnknownPieceBytes);
        EXPECT_LE(at + chunk.size, delta.windows[w].range.end());
      }
      at += chunk.size;
    }
    EXPECT_EQ(at, 12u * kSize);
    const std::vector<bool> chosen = ChooseDeltaWindows(plan, delta);
    ASSERT_EQ(chosen.size(), 3u);
    for (std::size_t w = 0; w < 3; ++w) {
      if (framed[w]) {
        EXPECT_TRUE(chosen[w]) << "window " << w << " holds unknown pieces";
      }
    }
    EXPECT_TRUE(PlanIsComplete(WithDeltaWindows(plan, delta, chosen)));
    EXPECT_EQ(PlanIsComplete(WithDeltaWindows(plan, delta, {false, false, false})),
              std::find(framed.begin(), framed.end(), true) == framed.end());
  }

  // A window that overlaps only matched groups is never taken unread: its chunks are all local.
  const FileChunks holdsG0 = Installed({{now[0].digest, kSize}, {now[1].digest, kSize}});
  EXPECT_EQ(FramesBeforeLeaves(top, MatchGroups(top, holdsG0), {{}, 0, 0, "", {window(0, 2, 1), window(2, 10, 1)}}, 1000),
            (std::vector<bool>{false, true}));
  // Windows that do not tile the groups' content: nothing is taken unread, every leaf is fetched.
  delta.windows = {window(0, 4, 1), window(4, 7, 1)};
  EXPECT_TRUE(FramesBeforeLeaves(top, match, delta, 1000).empty());
  EXPECT_EQ(LeavesNeeded(top, match, &delta, {true, true}), (std::vector<bool>{true, false, true, true, true, true}));
}

TEST(ChunkPlan, AFailedWindowTakenUnreadNeedsTheLeavesOfEveryGroupReachingIntoIt) {
  // As above: w1 holds g2, g3 and half of g4; every window was taken unread, and w1's frame failed.
  constexpr std::uint32_t kSize = 1000;
  std::vector<ChunkRecord> now;
  for (std::uint8_t i = 0; i < 12; ++i)
    now.push_back(Record(D(i % 2 ? 1 : 9, i), kSize, 0, std::uint64_t{kSize} * i, kSize));
  const FileChunks installed = Installed({{now[2].digest, kSize}, {now[3].digest, kSize}, {now[5].digest, kSize},
                                          {now[4].digest, kSize}, {D(0, 99), kSize}});
  const std::vector<ChunkGroup> top = Top(now);
  const GroupMatch match = MatchGroups(top, installed);
  ChunkDelta delta;
  delta.windows = {{{0, 4 * kSize}, "", {0, 10}, {}}, {{4 * kSize, 5 * kSize}, "", {10, 10}, {}},
                   {{9 * kSize, 3 * kSize}, "", {20, 10}, {}}};
  const std::vector<bool> framed = FramesBeforeLeaves(top, match, delta, 1000);
  ASSERT_EQ(framed, (std::vector<bool>{true, true, true}));
  std::vector<std::vector<ChunkRecord>> leaves(top.size());
  const LocalChunkIndex local = IndexLocalChunks(installed);
  const std::vector<bool> decoded = {true, false, true};
  EXPECT_FALSE(PlanIsComplete(WithDeltaWindows(PlanChunks(top, match, leaves, local, delta), delta, decoded)))
      << "without late leaves the failed window's bytes are unmade";

  const std::vector<bool> late = LeavesMissingIn(top, match, leaves, delta, {false, true, false});
  EXPECT_EQ(late, (std::vector<bool>{false, false, true, true, true, false}));
  const std::vector<std::vector<ChunkRecord>> all = Leaves(now, top, match);
  for (std::size_t g = 0; g < late.size(); ++g)
    if (late[g]) leaves[g] = all[g];
  EXPECT_EQ(LeavesMissingIn(top, match, leaves, delta, {false, true, false}), std::vector<bool>(6, false))
      << "nothing more once they are fetched";
  const ChunkPlan plan = WithDeltaWindows(PlanChunks(top, match, leaves, local, delta), delta, decoded);
  ASSERT_TRUE(PlanIsComplete(plan));
  ASSERT_EQ(plan.chunks.size(), 1u + 2 + 6 + 1) << "g0 one unknown piece, g1 known, g2 g3 g4 read, g5 one piece";
  // g2's chunks are the installed file's; g3's and g4's first chunk (in w1) fetched; g4's second
  // chunk lies in w2, whose frame makes it.
  std::vector<std::uint64_t> fetchedAt;
  for (const FetchedChunk& chunk : plan.fetch) fetchedAt.push_back(chunk.record.packOffset);
  EXPECT_EQ(fetchedAt, (std::vector<std::uint64_t>{6 * kSize, 7 * kSize, 8 * kSize}));
  EXPECT_EQ(plan.packs.at(0).ranges, (std::vector<ByteRange>{{6 * kSize, 3 * kSize}}));
}

}  // namespace
