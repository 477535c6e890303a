/*
 * Plans how to rebuild a chunked file from an installed one: it indexes the installed chunks by
 * digest, matches the top's groups against the installed file's own groups, and lists each chunk
 * of the new content as local, fetched from a pack, or an unknown piece left to a delta window.
 * PlanFrom walks the groups in order and builds the fetch list and the merged pack ranges. The
 * window functions work on the same top, GroupMatch and ChunkDelta. FramesBeforeLeaves and
 * LeavesNeeded decide which leaves to read before planning. ChooseDeltaWindows and
 * WithDeltaWindows then turn a finished plan's chunks into window-made ones, renumbering the
 * fetches and merging the ranges again.
 */
#include "ChunkPlan.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <tuple>

namespace korvanta::platform {

// Each chunk's offset is the running sum of the sizes before it.
LocalChunkIndex IndexLocalChunks(const FileChunks& installed) {
  LocalChunkIndex index;
  index.reserve(installed.chunks.size());
  std::uint64_t offset = 0;
  for (const FileChunk& chunk : installed.chunks) {
    // try_emplace keeps a digest's first place: with digests A, B, A of sizes 100, 200, 100, the
    // index is A:0, B:100, and the second A at 300 is dropped.
    index.try_emplace(chunk.digest, offset);
    offset += chunk.size;
  }
  return index;
}

// Takes the ranges by value and sorts them by offset, then length. A range joins the last merged
// one when it starts no later than that range's end plus joinGap. With joinGap 4096, [0,100) and
// [150,200) become [0,200). With joinGap 0, touching ranges still join, but [0,100) and [101,150)
// do not.
std::vector<ByteRange> MergeRanges(std::vector<ByteRange> ranges, std::uint64_t joinGap) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return std::tie(a.offset, a.length) < std::tie(b.offset, b.length); });
  std::vector<ByteRange> merged;
  for (const ByteRange& range : ranges) {
    // Empty ranges add nothing and never start a merged range.
    if (range.length == 0) continue;
    if (!merged.empty() && range.offset <= merged.back().end() + joinGap) {
      // Taking the larger end keeps a range that lies wholly inside the last one from shrinking
      // it.
      merged.back().length = std::max(merged.back().end(), range.end()) - merged.back().offset;
      continue;
    }
    merged.push_back(range);
  }
  return merged;
}

GroupMatch MatchGroups(const std::vector<ChunkGroup>& top, const FileChunks& installed) {
  std::vector<ChunkDigest> digests;
  digests.reserve(installed.chunks.size());
  for (const FileChunk& chunk : installed.chunks) digests.push_back(chunk.digest);
  // The installed file's groups by digest; the same group twice has the same chunks.
  std::unordered_map<ChunkDigest, const GroupSpan*, DigestHash> own;
  const std::vector<GroupSpan> spans = GroupChunks(digests);
  // Only a digest's first span is kept. The pointers stay valid because `spans` is not changed
  // while `own` is in use.
  for (const GroupSpan& span : spans) own.try_emplace(span.digest, &span);

  GroupMatch match;
  match.matched.resize(top.size());
  match.known.resize(top.size());
  std::vector<ByteRange> leaves;
  for (std::size_t g = 0; g < top.size(); ++g) {
    const auto found = own.find(top[g].digest);
    std::uint64_t length = 0;
    // A group matches only when its digest, its chunk count and, below, its byte length all agree
    // with the installed span.
    if (found != own.end() && found->second->count == top[g].chunkCount) {
      const GroupSpan& span = *found->second;
      std::vector<FileChunk> chunks(installed.chunks.begin() + static_cast<std::ptrdiff_t>(span.first),
                                    installed.chunks.begin() + static_cast<std::ptrdiff_t>(span.first + span.count));
      for (const FileChunk& chunk : chunks) length += chunk.size;
      // The digest binds the chunks' digests, not their sizes: a length that differs is no match.
      if (length == top[g].byteLength) {
        match.matched[g] = true;
        match.known[g] = std::move(chunks);
        continue;
      }
    }
    // Every unmatched group's leaf range is collected and counted toward leafBytes before the
    // merge.
    leaves.push_back(top[g].leaf);
    match.leafBytes += top[g].leaf.length;
  }
  // Merged with the default gap kRangeJoinGap.
  match.leaves = MergeRanges(std::move(leaves));
  return match;
}

// One request per merged range, summed over all packs.
std::size_t ChunkPlan::Requests() const {
  std::size_t count = 0;
  for (const PackRanges& pack : packs) count += pack.ranges.size();
  return count;
}

namespace {

// Where each group begins in the new content, and after the last its end.
std::vector<std::uint64_t> GroupStarts(const std::vector<ChunkGroup>& top) {
  // Holds top.size() + 1 entries: byteLengths 10 and 20 give {0, 10, 30}.
  std::vector<std::uint64_t> starts;
  starts.reserve(top.size() + 1);
  std::uint64_t at = 0;
  for (const ChunkGroup& group : top) {
    starts.push_back(at);
    at += group.byteLength;
  }
  starts.push_back(at);
  return starts;
}

// Whether the windows tile exactly the content the groups tile.
bool WindowsTile(const std::vector<std::uint64_t>& starts, const ChunkDelta& delta) {
  // Windows must start at 0, follow one another with no gap, each be non-empty, and end at the
  // groups' total. With starts ending at 30, [0,10) and [10,30) tile, but [0,10) and [12,30) do
  // not.
  std::uint64_t at = 0;
  for (const DeltaWindow& window : delta.windows) {
    if (window.range.offset != at || window.range.length == 0) return false;
    at = window.range.end();
  }
  return at == starts.back();
}

// Calls visit(window) for every window that shares a byte with [begin, end).
template <typename Visit>
void ForWindowsOver(const ChunkDelta& delta, std::uint64_t begin, std::uint64_t end, Visit visit) {
  // The predicate finds the first window that ends after `begin`, which relies on the windows
  // being sorted. The loop stops at the first window starting at or after `end`. With windows
  // [0,10), [10,20), [20,30), begin 12 and end 25 visit windows 1 and 2.
  auto w = std::upper_bound(delta.windows.begin(), delta.windows.end(), begin,
                            [](std::uint64_t at, const DeltaWindow& window) { return at < window.range.end(); });
  for (; w != delta.windows.end() && w->range.offset < end; ++w)
    visit(static_cast<std::size_t>(w - delta.windows.begin()));
}

// Walks the groups in order while `at` tracks the new-content offset. A chunk of a matched group
// is taken locally. A group with no fetched leaf, when top and delta are given, becomes unknown
// pieces. Any other group's leaf records are each taken locally when the digest is installed, or
// else fetched once per (pack, packOffset).
ChunkPlan PlanFrom(const std::vector<ChunkGroup>* top, const GroupMatch& match,
                   const std::vector<std::vector<ChunkRecord>>& leaves, const LocalChunkIndex& local,
                   const ChunkDelta* delta, std::uint64_t joinGap) {
  ChunkPlan plan;
  // Each missing chunk fetched once, by where it lies: (pack, offset) -> its record.
  std::map<std::pair<std::uint32_t, std::uint64_t>, ChunkRecord> missing;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> whereOf;  // per planned chunk that is fetched
  std::uint64_t at = 0;  // where the group begins in the new content
  for (std::size_t g = 0; g < match.matched.size(); ++g) {
    if (match.matched[g]) {
      for (const FileChunk& chunk : match.known[g]) {
        const auto found = local.find(chunk.digest);
        // A matched group's chunks are the installed file's own, so always found.
        plan.chunks.push_back({chunk.digest, chunk.size, true, found == local.end() ? 0 : found->second, false, 0});
        at += chunk.size;
      }
      continue;
    }
    // Without top and delta, as from the first PlanChunks, an empty leaf entry adds no chunk.
    // leaves.at throws std::out_of_range when an unmatched group has no entry.
    if (top && delta && leaves.at(g).empty()) {
      // Not fetched: the group lies in windows whose frames make it; cut at their ends.
      const std::uint64_t end = at + top->at(g).byteLength;
      // Pieces are cut at window ends. For a group at 50 of length 100 and windows [0,100) and
      // [100,200), this gives pieces of 50 and 50 bytes, each further split at kUnknownPieceBytes.
      ForWindowsOver(*delta, at, end, [&](std::size_t w) {
        const std::uint64_t stop = std::min(end, delta->windows[w].range.end());
        while (at < stop) {
          const auto size = static_cast<std::uint32_t>(std::min<std::uint64_t>(stop - at, kUnknownPieceBytes));
          PlannedChunk piece{ChunkDigest{}, size, false, 0, false, 0};
          piece.known = false;
          plan.chunks.push_back(piece);
          at += size;
        }
      });
      // This moves `at` to the group's end even when no window overlaps the group, in which case
      // no piece is added.
      at = end;
      continue;
    }
    for (const ChunkRecord& record : leaves.at(g)) {
      PlannedChunk planned{record.digest, record.size, false, 0, false, 0};
      if (const auto found = local.find(record.digest); found != local.end()) {
        planned.local = true;
        planned.localOffset = found->second;
      } else {
        // The first record at a place is kept. A later, unequal record at the same place marks the
        // whole plan contradictory.
        const auto [kept, added] = missing.try_emplace({record.pack, record.packOffset}, record);
        if (!added && !(kept->second == record)) plan.contradictory = true;
        // For now `fetched` indexes whereOf; it is turned into a fetch index once the fetch order
        // is known.
        planned.fetched = whereOf.size();
        whereOf.push_back({record.pack, record.packOffset});
      }
      plan.chunks.push_back(planned);
      at += record.size;
    }
  }
  std::map<std::pair<std::uint32_t, std::uint64_t>, std::size_t> indexOf;
  std::map<std::uint32_t, std::vector<ByteRange>> byPack;
  // Because `missing` is a std::map, the fetch order is by pack, then packOffset. Spill offsets
  // add up the uncompressed sizes: records of 1000 and 500 bytes get spill offsets 0 and 1000, and
  // spillBytes becomes 1500. Pack ranges use storedSize instead.
  for (const auto& [where, record] : missing) {
    indexOf[where] = plan.fetch.size();
    plan.fetch.push_back({record, plan.spillBytes});
    plan.spillBytes += record.size;
    byPack[record.pack].push_back({record.packOffset, record.storedSize});
  }
  for (PlannedChunk& chunk : plan.chunks)
    if (!chunk.local && chunk.known) chunk.fetched = indexOf.at(whereOf[chunk.fetched]);
  // byPack is ordered, so `packs` ends up sorted by pack number. fetchBytes counts the merged
  // ranges, gaps included.
  for (auto& [pack, ranges] : byPack) {
    PackRanges merged{pack, MergeRanges(std::move(ranges), joinGap)};
    for (const ByteRange& range : merged.ranges) plan.fetchBytes += range.length;
    plan.packs.push_back(std::move(merged));
  }
  return plan;
}

}  // namespace

// No delta, so every unmatched group must carry its leaf records.
ChunkPlan PlanChunks(const GroupMatch& match, const std::vector<std::vector<ChunkRecord>>& leaves,
                     const LocalChunkIndex& local, std::uint64_t joinGap) {
  return PlanFrom(nullptr, match, leaves, local, nullptr, joinGap);
}

// Lets unmatched groups with empty leaves be planned as unknown pieces over `delta`'s windows.
ChunkPlan PlanChunks(const std::vector<ChunkGroup>& top, const GroupMatch& match,
                     const std::vector<std::vector<ChunkRecord>>& leaves, const LocalChunkIndex& local,
                     const ChunkDelta& delta, std::uint64_t joinGap) {
  return PlanFrom(&top, match, leaves, local, &delta, joinGap);
}

// Returns a default, empty plan when a window leaves a gap or the windows do not end at `size`. A
// zero-length window adds no piece.
ChunkPlan PlanOfWindows(const ChunkDelta& delta, std::uint64_t size) {
  ChunkPlan plan;
  std::uint64_t at = 0;
  for (const DeltaWindow& window : delta.windows) {
    if (window.range.offset != at) return {};
    for (std::uint64_t left = window.range.length; left > 0;) {
      PlannedChunk piece;
      piece.size = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, kUnknownPieceBytes));
      piece.windowed = true;
      piece.known = false;
      plan.chunks.push_back(piece);
      left -= piece.size;
    }
    at = window.range.end();
  }
  if (at != size) return {};
  return plan;
}

// Unknown pieces from PlanFrom stay unwindowed until WithDeltaWindows takes their window. An empty
// plan counts as complete.
bool PlanIsComplete(const ChunkPlan& plan) {
  return std::all_of(plan.chunks.begin(), plan.chunks.end(),
                     [](const PlannedChunk& chunk) { return chunk.known || chunk.windowed; });
}

std::vector<bool> FramesBeforeLeaves(const std::vector<ChunkGroup>& top, const GroupMatch& match,
                                     const ChunkDelta& delta, std::uint64_t maxFrame) {
  const std::vector<std::uint64_t> starts = GroupStarts(top);
  // Returns an empty vector when the match does not cover the top or the windows do not tile the
  // content.
  if (match.matched.size() != top.size() || !WindowsTile(starts, delta)) return {};
  const auto groupsOver = [&](std::size_t w, auto visit) {
    const ByteRange& range = delta.windows[w].range;
    // The first group that ends after the window's start, then on while they begin before its end.
    auto g = static_cast<std::size_t>(std::upper_bound(starts.begin() + 1, starts.end(), range.offset) - starts.begin() - 1);
    for (; g < top.size() && starts[g] < range.end(); ++g)
      if (!match.matched[g]) visit(g);
  };
  // First every unmatched leaf a window reaches counts against its frame.
  std::vector<std::uint64_t> leafBytes(delta.windows.size());
  for (std::size_t w = 0; w < delta.windows.size(); ++w)
    groupsOver(w, [&](std::size_t g) { leafBytes[w] += top[g].leaf.length; });
  std::vector<bool> framed(delta.windows.size());
  for (std::size_t w = 0; w < framed.size(); ++w) {
    const std::uint64_t frame = delta.windows[w].frame.length;
    // For example, a frame of 3000 over unmatched leaves totalling 5000, with maxFrame at least
    // 3000, is taken.
    framed[w] = leafBytes[w] > 0 && frame <= leafBytes[w] && frame <= maxFrame;
  }
  // But a leaf that a window decided from its chunks fetches anyway saves nothing to its neighbour:
  // a frame is kept unread only while it costs no more than the leaves no other window needs. Giving
  // a frame up makes more leaves needed, so this settles after each group is needed at most once.
  std::vector<bool> needed(top.size());
  std::vector<std::size_t> recheck;
  // Subtracts the group's leaf from every window it overlaps and queues the taken ones to be
  // weighed again.
  const auto need = [&](std::size_t g) {
    if (needed[g]) return;
    needed[g] = true;
    ForWindowsOver(delta, starts[g], starts[g + 1], [&](std::size_t w) {
      leafBytes[w] -= top[g].leaf.length;
      if (framed[w]) recheck.push_back(w);
    });
  };
  // An untaken window is made from chunks, so the leaves of all its unmatched groups are read.
  for (std::size_t w = 0; w < framed.size(); ++w)
    if (!framed[w]) groupsOver(w, need);
  while (!recheck.empty()) {
    const std::size_t w = recheck.back();
    recheck.pop_back();
    // Repeats the first test without maxFrame, which a taken frame already met. Example: window A
    // has a frame of 3000 over leaves of 2000 and 2000. If an untaken window needs the second
    // leaf, A keeps 2000 < 3000, so A is dropped and needs the first leaf too.
    if (!framed[w] || (leafBytes[w] > 0 && delta.windows[w].frame.length <= leafBytes[w])) continue;
    framed[w] = false;
    groupsOver(w, need);
  }
  return framed;
}

std::vector<bool> LeavesNeeded(const std::vector<ChunkGroup>& top, const GroupMatch& match, const ChunkDelta* delta,
                               const std::vector<bool>& framed) {
  std::vector<bool> needed(top.size());
  const std::vector<std::uint64_t> starts = GroupStarts(top);
  // Without a matching `framed` and tiling windows, `inside` stays false and every unmatched
  // group's leaf is needed.
  const bool windows = delta && framed.size() == delta->windows.size() && WindowsTile(starts, *delta);
  for (std::size_t g = 0; g < top.size() && g < match.matched.size(); ++g) {
    if (match.matched[g]) continue;
    bool inside = windows;
    // A group is spared only when every window it overlaps is taken: spanning a taken and an
    // untaken window makes it needed.
    if (windows) ForWindowsOver(*delta, starts[g], starts[g + 1], [&](std::size_t w) { inside = inside && framed[w]; });
    needed[g] = !inside;
  }
  return needed;
}

std::vector<bool> LeavesMissingIn(const std::vector<ChunkGroup>& top, const GroupMatch& match,
                                  const std::vector<std::vector<ChunkRecord>>& leaves, const ChunkDelta& delta,
                                  const std::vector<bool>& windows) {
  std::vector<bool> missing(top.size());
  const std::vector<std::uint64_t> starts = GroupStarts(top);
  // An entry past the end of `windows` counts as unmarked; matched groups and groups with leaves
  // are never marked.
  for (std::size_t g = 0; g < top.size() && g < match.matched.size() && g < leaves.size(); ++g) {
    if (match.matched[g] || !leaves[g].empty()) continue;
    bool reaches = false;
    ForWindowsOver(delta, starts[g], starts[g + 1],
                   [&](std::size_t w) { reaches = reaches || (w < windows.size() && windows[w]); });
    missing[g] = reaches;
  }
  return missing;
}

namespace {

// The index of the window holding each planned chunk; empty when a window end is no chunk end.
std::vector<std::size_t> WindowOfChunks(const ChunkPlan& plan, const ChunkDelta& delta) {
  // Windows [0,100) and [100,200) with chunks of 60, 40 and 100 give {0, 0, 1}. Chunks of 60 and
  // 60 give an empty result, because the second chunk crosses 100.
  std::vector<std::size_t> windowOf;
  windowOf.reserve(plan.chunks.size());
  std::size_t w = 0;
  std::uint64_t offset = 0;
  for (const PlannedChunk& chunk : plan.chunks) {
    while (w < delta.windows.size() && offset >= delta.windows[w].range.end()) ++w;
    if (w == delta.windows.size() || offset < delta.windows[w].range.offset) return {};
    if (offset + chunk.size > delta.windows[w].range.end()) return {};  // a window ends inside a chunk
    windowOf.push_back(w);
    offset += chunk.size;
  }
  return windowOf;
}

}  // namespace

std::vector<bool> ChooseDeltaWindows(const ChunkPlan& plan, const ChunkDelta& delta) {
  const std::vector<std::size_t> windowOf = WindowOfChunks(plan, delta);
  // An empty plan or a mismatch with the windows chooses nothing.
  if (windowOf.size() != plan.chunks.size() || plan.chunks.empty()) return {};
  std::vector<std::uint64_t> chunkBytes(delta.windows.size());
  std::vector<bool> counted(plan.fetch.size());
  std::vector<bool> unknown(delta.windows.size());
  for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
    const PlannedChunk& chunk = plan.chunks[i];
    if (!chunk.known) unknown[windowOf[i]] = true;
    // `counted` charges a fetched chunk's storedSize only to the first window, in chunk order,
    // that holds it.
    if (chunk.local || chunk.windowed || !chunk.known || counted[chunk.fetched]) continue;
    counted[chunk.fetched] = true;
    chunkBytes[windowOf[i]] += plan.fetch[chunk.fetched].record.storedSize;
  }
  std::vector<bool> chosen(delta.windows.size());
  for (std::size_t w = 0; w < delta.windows.size(); ++w)
    chosen[w] = unknown[w] || delta.windows[w].frame.length < chunkBytes[w];
  return chosen;
}

ChunkPlan WithDeltaWindows(const ChunkPlan& plan, const ChunkDelta& delta, const std::vector<bool>& chosen,
                           std::uint64_t joinGap) {
  const std::vector<std::size_t> windowOf = WindowOfChunks(plan, delta);
  // On a mismatch the plan is returned as it was.
  if (windowOf.size() != plan.chunks.size() || chosen.size() != delta.windows.size()) return plan;
  ChunkPlan out;
  out.contradictory = plan.contradictory;
  out.chunks = plan.chunks;
  // SIZE_MAX marks a fetch no chunk still needs; 0 marks it needed until it is numbered.
  std::vector<std::size_t> renumbered(plan.fetch.size(), SIZE_MAX);
  std::map<std::uint32_t, std::vector<ByteRange>> byPack;
  for (std::size_t i = 0; i < out.chunks.size(); ++i) {
    PlannedChunk& chunk = out.chunks[i];
    // Local chunks stay local even inside a chosen window.
    if (chunk.local) continue;
    if (chosen[windowOf[i]]) {
      chunk.windowed = true;
      continue;
    }
    if (chunk.windowed || !chunk.known) continue;  // an unknown piece outside a taken window stays unmade
    std::size_t& index = renumbered[chunk.fetched];
    if (index == SIZE_MAX) index = 0;  // needed; numbered below, in the fetch order
  }
  // Needed fetches keep their old relative order, so stay by pack and offset, and get fresh spill
  // offsets.
  for (std::size_t f = 0; f < plan.fetch.size(); ++f) {
    if (renumbered[f] == SIZE_MAX) continue;
    renumbered[f] = out.fetch.size();
    out.fetch.push_back({plan.fetch[f].record, out.spillBytes});
    out.spillBytes += plan.fetch[f].record.size;
    byPack[plan.fetch[f].record.pack].push_back({plan.fetch[f].record.packOffset, plan.fetch[f].record.storedSize});
  }
  for (PlannedChunk& chunk : out.chunks)
    if (!chunk.local && !chunk.windowed && chunk.known) chunk.fetched = renumbered[chunk.fetched];
  for (auto& [pack, ranges] : byPack) {
    PackRanges merged{pack, MergeRanges(std::move(ranges), joinGap)};
    for (const ByteRange& range : merged.ranges) out.fetchBytes += range.length;
    out.packs.push_back(std::move(merged));
  }
  return out;
}

}  // namespace korvanta::platform
