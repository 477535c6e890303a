#include "HashCache.h"

#include "FileSystem.h"
#include "Install.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

namespace korvanta::platform {
namespace {

constexpr std::string_view kFirstLine = "korvanta-hash-cache 1";
constexpr char kTemporaryName[] = "hash-cache.new";

template <typename Number>
bool ReadNumber(std::string_view& line, Number& value) {
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || blank == 0) return false;
  const char* end = line.data() + blank;
  const auto [at, error] = std::from_chars(line.data(), end, value);
  if (error != std::errc() || at != end) return false;
  line.remove_prefix(blank + 1);
  return true;
}

bool IsDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}


}  // namespace

FileStamp StampOf(const struct stat& info) {
  constexpr std::int64_t kNsPerSecond = 1'000'000'000;
  return FileStamp{static_cast<std::uint64_t>(info.st_size),
                   static_cast<std::int64_t>(info.st_mtim.tv_sec) * kNsPerSecond + info.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(info.st_ctim.tv_sec) * kNsPerSecond + info.st_ctim.tv_nsec,
                   static_cast<std::uint64_t>(info.st_ino)};
}

HashCache HashCache::Load(int baseFd) {
  HashCache cache;
  UniqueFd privateFd(::openat(baseFd, kInstallFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!privateFd) return cache;
  const std::optional<std::string> text = ReadSmallRegularFile(privateFd.get(), kHashCacheName, kMaxHashCacheBytes);
  if (!text) return cache;
  std::string_view rest = *text;
  bool first = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return HashCache();  // cut short
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (first) {
      if (line != kFirstLine) return HashCache();
      first = false;
      continue;
    }
    // <size> <modified-ns> <changed-ns> <inode> <sha256> <path>
    Entry entry;
    if (!ReadNumber(line, entry.stamp.size) || !ReadNumber(line, entry.stamp.modifiedNs) ||
        !ReadNumber(line, entry.stamp.changedNs) || !ReadNumber(line, entry.stamp.inode))
      return HashCache();
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || !IsDigest(line.substr(0, blank))) return HashCache();
    entry.sha256 = std::string(line.substr(0, blank));
    const std::string_view path = line.substr(blank + 1);
    if (path.empty() || path.find('\r') != std::string_view::npos) return HashCache();
    cache.entries_.insert_or_assign(std::string(path), std::move(entry));
  }
  if (first) return HashCache();
  return cache;
}

std::optional<std::string> HashCache::Find(std::string_view path, const FileStamp& stamp) const {
  const auto found = entries_.find(std::string(path));
  if (found == entries_.end() || !(found->second.stamp == stamp)) return std::nullopt;
  return found->second.sha256;
}

void HashCache::Remember(std::string_view path, const FileStamp& stamp, std::string sha256) {
  // A path the text form cannot hold is simply hashed again next time.
  if (path.empty() || path.find_first_of("\r\n") != std::string_view::npos || !IsDigest(sha256)) return;
  entries_.insert_or_assign(std::string(path), Entry{stamp, std::move(sha256), true});
}

bool HashCache::Save(int baseFd, std::int64_t hashingBeganNs) const {
  if (::mkdirat(baseFd, kInstallFolderName, kInstallFolderMode) != 0 && errno != EEXIST) return false;
  UniqueFd privateFd(::openat(baseFd, kInstallFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!privateFd) return false;
  std::string text(kFirstLine);
  text += '\n';
  for (const auto& [path, entry] : entries_) {
    if (!entry.remembered) continue;
    if (std::max(entry.stamp.modifiedNs, entry.stamp.changedNs) > hashingBeganNs - kHashCacheSettleNs) continue;
    text += std::to_string(entry.stamp.size) + ' ' + std::to_string(entry.stamp.modifiedNs) + ' ' +
            std::to_string(entry.stamp.changedNs) + ' ' + std::to_string(entry.stamp.inode) + ' ' + entry.sha256 +
            ' ';
    text += path;
    text += '\n';
  }
  ::unlinkat(privateFd.get(), kTemporaryName, 0);  // a leftover of a killed run; unlinking follows nothing
  UniqueFd fd(::openat(privateFd.get(), kTemporaryName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : ENOSPC;
      ::unlinkat(privateFd.get(), kTemporaryName, 0);
      errno = error;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  fd.reset();
  if (::renameat(privateFd.get(), kTemporaryName, privateFd.get(), kHashCacheName) != 0) {
    const int error = errno;
    ::unlinkat(privateFd.get(), kTemporaryName, 0);
    errno = error;
    return false;
  }
  return true;
}

}  // namespace korvanta::platform
