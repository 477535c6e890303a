/*
 * Reduces a stat result to a FileStamp: size, modification and status-change times as whole
 * nanoseconds, and the inode number.
 */
#include "HashCache.h"

#include <sys/stat.h>

namespace korvanta::platform {

FileStamp StampOf(const struct stat& info) {
  constexpr std::int64_t kNsPerSecond = 1'000'000'000;
  // Example: tv_sec 2 and tv_nsec 5 give 2000000005.
  return FileStamp{static_cast<std::uint64_t>(info.st_size),
                   static_cast<std::int64_t>(info.st_mtim.tv_sec) * kNsPerSecond + info.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(info.st_ctim.tv_sec) * kNsPerSecond + info.st_ctim.tv_nsec,
                   static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace korvanta::platform
