// The SHA-256 of installed files, remembered in the installation's private folder, so a later
// comparison with an update's manifest hashes only the files that changed since. A file is known by
// its path and its stamp (size, modification and status-change times in nanoseconds, inode): any
// difference is a miss, so a file rewritten in place, replaced or touched is hashed again.
#pragma once

#include "Folder.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace korvanta::platform {

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

#ifndef _WIN32
// The stamp of a POSIX file's status. (The Windows build compares no installed files yet.)
FileStamp StampOf(const struct stat& info);
#endif

// The cache's file in the private folder (kInstallFolderName).
inline constexpr char kHashCacheName[] = "hash-cache";
// A file whose stamp is this close to the time hashing began, or later, is not saved: rewritten with
// the same size within one tick of its timestamps (the kernel's coarse clock; FAT's 2-second steps)
// it would keep its stamp, and a stale digest would be believed.
inline constexpr std::int64_t kHashCacheSettleNs = std::int64_t{3} * 1'000'000'000;
// A larger cache is not read: about 100,000 files, the most a manifest describes.
inline constexpr std::size_t kMaxHashCacheBytes = 32 * 1024 * 1024;

class HashCache {
 public:
  HashCache() = default;
  // The cache of the installation folder `base`; empty when there is none, or when it is not a
  // regular file, too large or malformed in any line (a damaged cache is only a slower comparison).
  static HashCache Load(NativeFolder base);
  // The cache that the file's bytes describe; empty, as Load says, when any line is malformed.
  static HashCache FromText(std::string_view text);
  // The file's bytes for what Save keeps (see there).
  std::string ToText(std::int64_t hashingBeganNs) const;

  // The digest remembered for `path` with exactly this stamp.
  std::optional<std::string> Find(std::string_view path, const FileStamp& stamp) const;
  // Keeps the digest for the next Save. Only what is remembered is saved: files that went, and
  // files not looked at this time, leave the cache.
  void Remember(std::string_view path, const FileStamp& stamp, std::string sha256);

  // Replaces the cache file atomically (written beside it, then renamed), making the private folder
  // when it is missing; never through a symbolic link. False, with errno set, when it cannot.
  // `hashingBeganNs` is the wall clock before the first file was looked at: entries whose file was
  // modified or changed less than kHashCacheSettleNs before it (or after it) are left out.
  bool Save(NativeFolder base, std::int64_t hashingBeganNs) const;

 private:
  struct Entry {
    FileStamp stamp;
    std::string sha256;
    bool remembered = false;  // saved only when remembered: one map, so memory stays one copy
  };
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace korvanta::platform
