// What an updater fetches to rebuild a chunked entry from the chunks its installed file already
// holds: the leaves of the groups it cannot match (but for those lying wholly in delta windows it
// takes unread), then the pack bytes of the chunks it lacks, in merged ranges. The component and the publisher's check plan with these same functions, so what
// the check reports is what a player fetches.
#pragma once

#include "ChunkCache.h"
#include "ChunkIndex.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvanta::platform {

// Ranges of one file closer than this are fetched as one: a gap this small costs less than the
// request and answer headers of a second range.
inline constexpr std::uint64_t kRangeJoinGap = 4096;

struct DigestHash {
  std::size_t operator()(const ChunkDigest& digest) const {
    std::size_t value = 0;
    for (std::size_t i = 0; i < sizeof value; ++i) value = value << 8 | digest[i];
    return value;
  }
};

// Where each distinct chunk lies in the installed file (its first place).
using LocalChunkIndex = std::unordered_map<ChunkDigest, std::uint64_t, DigestHash>;
LocalChunkIndex IndexLocalChunks(const FileChunks& installed);

// Sorted, with ranges that overlap, touch or lie within `joinGap` of each other joined.
std::vector<ByteRange> MergeRanges(std::vector<ByteRange> ranges, std::uint64_t joinGap = kRangeJoinGap);

// The groups of the top that the installed file holds whole (a group of its own chunk list with the
// same digest): their chunks are known without their leaves.
struct GroupMatch {
  std::vector<bool> matched;                 // per group of the top
  std::vector<std::vector<FileChunk>> known; // per group: its chunks when matched, else empty
  std::vector<ByteRange> leaves;             // merged ranges of Update.chunks holding the unmatched leaves
  std::uint64_t leafBytes = 0;               // the unmatched leaves' bytes
};
GroupMatch MatchGroups(const std::vector<ChunkGroup>& top, const FileChunks& installed);

// One chunk of the new content and where its bytes come from.
struct PlannedChunk {
  ChunkDigest digest{};
  std::uint32_t size = 0;
  bool local = false;
  std::uint64_t localOffset = 0;  // when local: where it lies in the installed file
  bool windowed = false;          // made by a delta window (then neither local nor fetched)
  std::size_t fetched = 0;        // otherwise: its index in ChunkPlan::fetch
  // False for a piece of a window whose frame was taken before its groups' leaves were read: its
  // chunks are not known (digest zero, at most kUnknownPieceBytes), only that the frame makes it.
  bool known = true;
};

// Bytes whose chunks are not known are planned in pieces of at most this size (the largest chunk),
// so whoever copies a planned chunk never holds more than a chunk.
inline constexpr std::uint32_t kUnknownPieceBytes = kMaxChunkSizeLimit;

// The pack bytes of one chunk to fetch, once however often it appears.
struct FetchedChunk {
  ChunkRecord record;
  std::uint64_t spillOffset = 0;  // where its uncompressed bytes go in the fetched chunks' file
};

struct PackRanges {
  std::uint32_t pack = 0;
  std::vector<ByteRange> ranges;  // merged
};

struct ChunkPlan {
  std::vector<PlannedChunk> chunks;  // the new content in order
  std::vector<FetchedChunk> fetch;   // by pack, then offset
  std::vector<PackRanges> packs;     // the requests, by pack
  std::uint64_t fetchBytes = 0;      // the ranges' bytes, gaps included
  std::uint64_t spillBytes = 0;      // the fetched chunks uncompressed
  // Two leaf records name one place of a pack for different chunks (size, digest or codec): the
  // index contradicts itself, and no plan from it may be followed.
  bool contradictory = false;
  std::size_t Requests() const;
};

// The plan for the new content whose chunks are, group by group, `known` (matched groups) or the
// group's leaf (`leaves`, indexed like the top; unmatched groups only). Every chunk found in the
// installed file is taken from there.
ChunkPlan PlanChunks(const GroupMatch& match, const std::vector<std::vector<ChunkRecord>>& leaves,
                     const LocalChunkIndex& local, std::uint64_t joinGap = kRangeJoinGap);

// The same where some unmatched groups' leaves were not fetched (their `leaves` entry empty): their
// bytes are planned as unknown pieces (`known` false), cut at the ends of `delta`'s windows, for
// those windows' frames to make.
ChunkPlan PlanChunks(const std::vector<ChunkGroup>& top, const GroupMatch& match,
                     const std::vector<std::vector<ChunkRecord>>& leaves, const LocalChunkIndex& local,
                     const ChunkDelta& delta, std::uint64_t joinGap = kRangeJoinGap);

// The plan for a file that is exactly the content `delta` starts from: every byte made by its
// windows, as unknown pieces cut at the windows' ends (no top or leaf is needed). Empty when the
// windows do not tile the content from 0 to `size`.
ChunkPlan PlanOfWindows(const ChunkDelta& delta, std::uint64_t size);

// Whether the plan makes every byte: no unknown piece lies outside the taken windows.
bool PlanIsComplete(const ChunkPlan& plan);

// Deltas before the leaves: per window, whether its frame is taken without fetching the leaves of
// the unmatched groups that overlap it, because it costs no more than those leaves (deciding
// between the frame and the missing chunks would cost more than the frame could save). A window
// that overlaps no unmatched group is not taken here (its chunks are all in the installed file),
// nor one whose frame is above `maxFrame`. Empty when the windows do not tile the top's content.
std::vector<bool> FramesBeforeLeaves(const std::vector<ChunkGroup>& top, const GroupMatch& match,
                                     const ChunkDelta& delta, std::uint64_t maxFrame);

// Per group of the top: whether its leaf is fetched. Unmatched groups only, and of those not one
// that lies wholly inside windows marked in `framed` (empty: none): a group that reaches into bytes
// planned from chunks needs its chunks.
std::vector<bool> LeavesNeeded(const std::vector<ChunkGroup>& top, const GroupMatch& match, const ChunkDelta* delta,
                               const std::vector<bool>& framed);

// The unmatched groups whose leaves are missing (`leaves` entry empty) and that overlap a window
// marked in `windows`: what a plan needs fetched once those windows are to be made from chunks.
std::vector<bool> LeavesMissingIn(const std::vector<ChunkGroup>& top, const GroupMatch& match,
                                  const std::vector<std::vector<ChunkRecord>>& leaves, const ChunkDelta& delta,
                                  const std::vector<bool>& windows);

// Deltas: per window of `delta` (which must start from the installed content), whether its frame
// is fewer bytes than the pack bytes of the missing chunks it covers (each counted once, in the
// first window that needs it); a window holding unknown pieces is always taken. Empty when the windows do not fall on the plan's chunk ends: a
// descriptor that disagrees with the index is not used.
std::vector<bool> ChooseDeltaWindows(const ChunkPlan& plan, const ChunkDelta& delta);

// The plan with the chunks inside the chosen windows made by them: a chunk no other place needs
// is no longer fetched, and the pack ranges are merged again.
ChunkPlan WithDeltaWindows(const ChunkPlan& plan, const ChunkDelta& delta, const std::vector<bool>& chosen,
                           std::uint64_t joinGap = kRangeJoinGap);

}  // namespace korvanta::platform
