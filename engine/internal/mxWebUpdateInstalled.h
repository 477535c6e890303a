// The installed files as the incremental fetch compares them with a manifest's entries: where each
// entry lands (the extractor's rule), the installed folders opened without following a link, and
// the read-ahead that keeps the disk busy while the files are hashed.
#pragma once

#include "HashCache.h"
#include "Manifest.h"
#include "UniqueFd.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvanta::engine {

// An entry's path as the installed tree holds it: its folder parts and name (empty for a folder).
struct InstalledPath {
  std::vector<std::string> folders;
  std::string name;
  bool folder = false;
};

// The installed place of an entry, where the extractor puts it (PlaceOfEntry), or nothing for an
// entry that is never compared: one the extractor refuses, a link or special file.
std::optional<InstalledPath> PlaceOf(const platform::ManifestEntry& entry);

// The place's path below the installation folder, '/'-separated.
std::string Joined(const InstalledPath& place);

// For each entry, true when it has a place no other entry lands on (letter case, separators and
// trailing dots aside). The extractor installs entries of one place in order and the last one
// wins, so comparing any one of them alone would mislead: such entries are all fetched. Places are
// known by a 64-bit hash, 8 bytes an entry whatever the paths' length: two places that share one
// are both fetched, which costs bytes, never a wrong install.
std::vector<bool> PlacedOnce(const std::vector<platform::ManifestEntry>& entries);

// The folders of the installed tree, opened from the installation folder one part at a time,
// never through a symbolic link. The last one stays open: archives list a folder's files together.
class InstalledTree {
 public:
  explicit InstalledTree(int baseFd) : baseFd_(baseFd) {}

  // The folder's descriptor, or -1 when it is missing or not reachable without a link.
  int Open(const std::vector<std::string>& parts);

 private:
  int baseFd_;
  std::vector<std::string> parts_;
  platform::UniqueFd folder_;
};

// Asks the kernel to read ahead the files the comparison will hash next. Read one after another,
// each file costs the disk's latency before its first byte; a cold installation of thousands of
// files spent most of its time there. The hint starts their reads together (the files are opened,
// hinted and closed at once), a bounded number of bytes ahead of the hashing, so the page cache is
// never flooded; 256 MiB ahead keeps the disk busy while the processor hashes. Files the hash
// cache knows, or whose size tells them apart, are left alone.
class ReadAhead {
 public:
  static constexpr std::uint64_t kBytesAhead = 256u << 20;
  static constexpr std::size_t kFilesAhead = 256;

  ReadAhead(int baseFd, const std::vector<platform::ManifestEntry>& entries, const platform::HashCache& cache)
      : tree_(baseFd), entries_(entries), cache_(cache) {}

  // Entry `current` is about to be compared: hints the files after it, up to the bounds.
  void Before(std::size_t current);

 private:
  // The bytes hinted for entry i; 0 when it needs none.
  std::uint64_t Hint(std::size_t i);

  InstalledTree tree_;
  const std::vector<platform::ManifestEntry>& entries_;
  const platform::HashCache& cache_;
  std::size_t next_ = 0;
  std::deque<std::pair<std::size_t, std::uint64_t>> ahead_;  // entry, bytes hinted
  std::uint64_t bytes_ = 0;
};

}  // namespace korvanta::engine
