// The incremental path of TmxWebUpdate::DownloadUpdate, one function per step. Each step throws
// Fallback (the whole file is downloaded instead) or Ended (an Abort) to leave; Run() turns them
// into the outcome. The steps' shared state lives in the members.
#pragma once

#include "mxWebUpdate.h"

#include "FileWriter.h"
#include "HashCache.h"
#include "Manifest.h"
#include "Signing.h"
#include "UniqueFd.h"

#include <cstdint>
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
  // 5. The small archive: the records fetched and their rebuilt central directory.
  void WriteSmallArchive();

  // Sends a request; an Abort while it waited ends the run, a failure falls back.
  void Send(korvanta::platform::RequestHandle& request, const std::u16string& address, const std::string& failure);
  void HandleMessages();

  TmxWebUpdate& owner_;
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
