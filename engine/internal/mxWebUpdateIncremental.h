// The incremental path of TmxWebUpdate::DownloadUpdate, one function per step. Each step throws
// Fallback (the whole file is downloaded instead) or Ended (an Abort) to leave; Run() turns them
// into the outcome. The steps' shared state lives in the members.
#pragma once

#include "mxWebUpdate.h"

#include "ChunkCache.h"
#include "ChunkIndex.h"
#include "ChunkPlan.h"
#include "FileWriter.h"
#include "HashCache.h"
#include "Manifest.h"
#include "Signing.h"
#include "UniqueFd.h"

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvanta::platform {
class ConnectionHandle;
class RequestHandle;
}  // namespace korvanta::platform

namespace korvanta::engine {
class InstalledTree;
struct InstalledPath;
}  // namespace korvanta::engine

namespace korvanta::engine::incremental {
// Why the incremental path cannot be trusted: the whole file is downloaded instead.
struct Fallback {
  std::string why;
};
// An Abort (or a handler's error): the download ends as a failed one, with no fallback.
struct Ended {};
// Why one chunked entry cannot be rebuilt from chunks: it goes back to the entry-level path.
struct ChunkDoubt {
  std::string why;
};
// The installed file's permission bits are the entry's (or the entry names none).
bool PermissionsMatch(const korvanta::platform::ManifestEntry& entry, const struct stat& info);
// Whether the descriptor rebuilds manifest entry `index` from chunks.
bool IsChunked(const korvanta::platform::ChunkDescriptor& descriptor, std::size_t index);
}  // namespace korvanta::engine::incremental

class TmxIncrementalFetch {
 public:
  using Outcome = TmxWebUpdate::TIncrementalOutcome;

  explicit TmxIncrementalFetch(TmxWebUpdate& owner);
  Outcome Run();

 private:
  // One piece of the update file to fetch: an entry's record, or the central directory.
  struct Piece {
    korvanta::platform::ByteRange range;
    const std::string* sha256;
    const std::string* path;  // nullptr for the directory
  };

  // 1. The manifest fetched (in memory, bounded; no OnDownload for it) and checked.
  std::string FetchManifest();
  void CheckManifest(std::string bytes);
  // 2. The entries whose installed files differ, or cannot be trusted to match.
  void ChooseDifferingEntries();
  void OpenInstallation();
  bool IsUnchanged(const korvanta::platform::ManifestEntry& entry, const korvanta::engine::InstalledPath& place,
                   korvanta::engine::InstalledTree& tree);
  bool HashMatches(int folderFd, const korvanta::engine::InstalledPath& place,
                   const korvanta::platform::ManifestEntry& entry);
  // 1b. The chunk descriptor beside the archive, when the release has one (mxWebUpdateChunks.cpp).
  void FetchChunkDescriptor();
  // 2b. A chunked entry's installed file: its chunks (remembered, or cut now with its digest).
  bool IsUnchangedChunked(std::size_t index, const korvanta::engine::InstalledPath& place,
                          korvanta::engine::InstalledTree& tree);
  // The chunks an earlier update remembered for the content it rebuilt at `path`, when the file
  // (open as `fd`, with this stamp) still holds it; found by digesting the file.
  const korvanta::platform::FileChunks* ContentChunks(const std::string& path, int fd,
                                                      const korvanta::platform::FileStamp& stamp);
  // The delta of the entry, from content with this digest (any, without one), that is taken from
  // its frames alone: all can be, and most of its windows must be decoded; nothing when none is.
  const korvanta::platform::ChunkDelta* DeltaWholeFrom(std::size_t entry, const std::string* sha256) const;
  // 2c. Per differing chunked entry: its top and unmatched leaves fetched, the chunks planned; an
  // entry the chunks cannot rebuild for fewer bytes than its record stays on the entry-level path.
  void PlanChunkedEntries();
  void PlanChunkedEntry(std::size_t work);
  // An installed file that is exactly a delta's base: every window from its frame, nothing else.
  void PlanFramesOnly(std::size_t work);
  // Its top, fetched and verified by the descriptor's digest.
  std::vector<korvanta::platform::ChunkGroup> FetchTop(std::size_t work);
  // A frames-only entry whose window must be made from chunks after all: the installed file's
  // chunks digested (cut first if needed), its top fetched and matched, and the chunks-only plan
  // made, every unmatched group's leaf still to fetch.
  void LearnChunksLate(std::size_t work);
  // The leaves of the groups marked in `groups`, fetched in merged ranges into the work's leaves,
  // each verified by its digest in the top; returns their bytes.
  std::uint64_t FetchLeaves(std::size_t work, const std::vector<bool>& groups);
  // Windows taken before their leaves were read and now made from chunks (`failed`): their missing
  // leaves fetched late and the chunks-only plan made again.
  void FetchLateLeaves(std::size_t work, const std::vector<bool>& failed);
  struct ChunkWork;
  static void ForgetLeaves(ChunkWork& work);
  // 2d. The missing chunks fetched in merged ranges, each verified, into the spill file.
  void FetchChunks();
  void FetchChunksOf(std::size_t work);
  // The chosen delta windows' frames fetched into the spill file (a frame that cannot be fetched
  // leaves its window to its chunks); they decode during the assembly.
  void FetchDeltaWindows(std::size_t work);
  // The `which` chunks of `plan.fetch` (ascending) fetched by the ranges `packs`, each verified,
  // handed to `take` with its uncompressed bytes.
  void FetchPackChunks(const korvanta::platform::ChunkPlan& plan, const std::vector<std::size_t>& which,
                       const std::vector<korvanta::platform::PackRanges>& packs, bool counted,
                       const std::function<void(std::size_t fetched, const unsigned char*)>& take);
  std::uint64_t SpillAppend(const unsigned char* data, std::size_t size);
  // Byte ranges of a file beside the archive, streamed to `sink`; a doubt throws ChunkDoubt.
  void FetchFileRanges(const std::string& name, std::uint64_t fileSize, const std::vector<korvanta::platform::ByteRange>& ranges,
                       const std::function<void(std::uint64_t offset, const unsigned char*, std::size_t)>& sink,
                       bool counted);
  std::u16string BesideArchive(const std::string& name) const;
  void EntryLevelAfterAll(std::size_t work, const std::string& why);

  // 3. The pieces in ascending order (records lie before the directory); adjacent ones share a request.
  void PlanRanges();
  // 4. The ranges fetched, each piece verified as it passes: the records go to the file, the
  // directory stays in memory until it is rebuilt for the records fetched.
  void FetchPieces();
  void FetchRange(korvanta::platform::ConnectionHandle& connection, const std::u16string& objectPath,
                  const korvanta::platform::ByteRange& range);
  void CheckRangeAnswer(korvanta::platform::RequestHandle& request, const korvanta::platform::ByteRange& range,
                        const std::string& bytes);
  void Take(const unsigned char* data, std::size_t count);
  // 4b. The chunked entries assembled after the records, each as a stored record, verified.
  void AssembleChunkedEntries();
  void AssembleChunkedEntry(std::size_t work);
  class InOrderThread;
  // A delta window decoded into `out` against the installed file's old ranges (read into `old`),
  // digested as it decodes; ChunkDoubt when it cannot be or does not match.
  void DecodeWindow(std::size_t work, std::size_t window, std::vector<unsigned char>& out,
                    std::vector<unsigned char>& old);
  // A window whose old ranges are exactly its bytes in length (every chunk of it found in the old
  // content) is read straight into `out` and taken when it matches its digest: no old-range buffer,
  // no decoding. False (and `out` undefined) when it is not such a window or does not match.
  bool CopyWindow(std::size_t work, std::size_t window, std::vector<unsigned char>& out);
  // A window whose frame failed, made by its chunks: the installed file's, the others fetched now
  // (each verified); a doubt then falls back to the whole archive.
  void WindowFromChunks(std::size_t work, std::size_t window, std::vector<unsigned char>& out);
  // A chunk of the installed file is not the one its lists name: they are forgotten; falls back.
  [[noreturn]] void InstalledChunkIsNot(const korvanta::platform::ManifestEntry& entry);
  // With uoEntriesBeside, the file an assembled entry is written to instead of the small archive
  // (in EntriesBesideFolder), and its place in beside_ once it is verified and committed.
  std::unique_ptr<korvanta::platform::FileWriter> CreateEntryBeside(const korvanta::platform::ManifestEntry& entry,
                                                                    std::u16string& path);
  void KeepEntryBeside(std::size_t index, korvanta::platform::FileWriter& file, std::u16string path);
  // 5. The small archive: the records fetched and their rebuilt central directory.
  void WriteSmallArchive();
  // After a fallback or an end: the files beside are removed, and the list is empty.
  void DropEntriesBeside();

  // Sends a request; an Abort while it waited ends the run, a failure falls back.
  void Send(korvanta::platform::RequestHandle& request, const std::u16string& address, const std::string& failure);
  void HandleMessages();

  // A differing entry rebuilt from chunks.
  struct ChunkWork {
    std::size_t entry = 0;
    const korvanta::platform::ChunkedEntry* chunked = nullptr;
    korvanta::platform::FileChunks installed;  // empty when there is no installed file
    korvanta::platform::UniqueFd fd;           // the installed file, read again at assembly
    korvanta::platform::ChunkPlan plan;        // with the chosen delta windows
    korvanta::platform::ChunkPlan chunksOnly;  // without them: what a failed window falls back to
    const korvanta::platform::ChunkDelta* delta = nullptr;  // from the installed content, if any
    std::vector<bool> windows;                 // per delta window: its frame is taken
    std::vector<std::uint64_t> windowSpill;    // per taken window: where its frame lies in the spill file
    std::uint64_t spillBase = 0;               // where its fetched chunks begin in the spill file
    bool active = true;                        // false once it went back to the entry-level path
    // The installed file is `delta`'s base, and every window is taken from its frame: its chunks'
    // digests (and its top) are not known, unless a window fails (LearnChunksLate).
    bool framesOnly = false;
    // Kept for a window taken before its leaves were read, should it be made from chunks after all.
    std::vector<korvanta::platform::ChunkGroup> top;
    korvanta::platform::GroupMatch match;
    std::vector<std::vector<korvanta::platform::ChunkRecord>> leaves;  // per group; empty: not fetched
  };

  TmxWebUpdate& owner_;
  std::optional<korvanta::platform::ChunkDescriptor> chunks_;
  korvanta::platform::ChunkCache chunkCache_;
  std::vector<ChunkWork> work_;
  std::vector<std::size_t> workOf_;  // per manifest entry: its index in work_ + 1; 0 for none
  korvanta::platform::UniqueFd spill_;
  std::uint64_t spillSize_ = 0;
  std::uint64_t counted_ = 0;  // pack bytes fetched before the records (progress counts them)
  std::map<std::size_t, std::uint64_t> assembledLength_;  // per assembled entry in the archive: its stored record's length
  std::vector<korvanta::platform::EntryBeside> beside_;  // the assembled entries written beside it
  const std::string version_;
  const std::string manifestAddress_;
  korvanta::platform::Manifest manifest_;
  korvanta::platform::UniqueFd baseFd_;
  korvanta::platform::HashCache cache_;
  std::int64_t hashingBegan_ = 0;
  std::vector<unsigned char> hashBuffer_;
  std::vector<std::size_t> chosen_;
  std::vector<Piece> pieces_;
  std::vector<korvanta::platform::ByteRange> requests_;
  std::uint64_t total_ = 0;
  std::unique_ptr<korvanta::platform::FileWriter> file_;
  std::string directory_;
  std::size_t piece_ = 0;        // the piece the next byte belongs to
  std::uint64_t pieceDone_ = 0;  // its bytes so far
  std::unique_ptr<korvanta::platform::Sha256> digest_;
  std::optional<std::string> validator_;  // the first answer's
};
