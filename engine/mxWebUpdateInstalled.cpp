/*
 * Places manifest entries in an installed tree and asks the kernel to read ahead files that will
 * soon be needed. PlaceOf splits an entry into folders and a name. ReadAhead opens each entry's
 * folder through InstalledTree::Open, which keeps one folder descriptor open, and hints only
 * regular files of the manifest's size that the cache does not already hold.
 */
#include "mxWebUpdateInstalled.h"

#include "PathRules.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

namespace korvanta::engine {

using namespace korvanta::platform;

std::optional<InstalledPath> PlaceOf(const ManifestEntry& entry) {
  EntryPlace stored = PlaceOfEntry(entry.path);
  if (!stored.placed()) return std::nullopt;
  const mode_t type = static_cast<mode_t>(entry.mode) & S_IFMT;
  // Only an untyped mode, a regular file or a directory is placed; a symlink, device or any other
  // type gives nothing.
  if (type != 0 && type != S_IFREG && type != S_IFDIR) return std::nullopt;
  InstalledPath place;
  place.folder = stored.folder || type == S_IFDIR;
  if (!place.folder) {
    place.name = std::move(stored.parts.back());
    stored.parts.pop_back();
  }
  place.folders = std::move(stored.parts);
  return place;
}

std::string Joined(const InstalledPath& place) {
  std::string path;
  for (const std::string& part : place.folders) (path += part) += '/';
  return path + place.name;
}

std::vector<bool> PlacedOnce(const std::vector<ManifestEntry>& entries) {
  std::vector<std::optional<std::size_t>> keys(entries.size());  // each entry's; worked out once
  std::vector<std::size_t> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::optional<InstalledPath> place = PlaceOf(entries[i]);
    if (!place) continue;
    // A file's name becomes its last folder, so file "a/b" and folder "a/b" get one key and
    // neither counts once; keys are hashes, so two places whose hashes collide count as repeated
    // too.
    if (!place->folder) place->folders.push_back(place->name);
    keys[i] = std::hash<std::string>{}(PlaceKey(place->folders));
    sorted.push_back(*keys[i]);
  }
  std::sort(sorted.begin(), sorted.end());
  std::vector<bool> once(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!keys[i]) continue;
    const auto [first, last] = std::equal_range(sorted.begin(), sorted.end(), *keys[i]);
    once[i] = last - first == 1;
  }
  return once;
}

int InstalledTree::Open(const std::vector<std::string>& parts) {
  if (parts.empty()) return baseFd_;
  // Only the last folder is cached and other parts close it first, so a descriptor returned
  // earlier lasts only until Open is called with other parts.
  if (folder_ && parts == parts_) return folder_.get();
  folder_.reset();
  parts_.clear();
  UniqueFd current;
  for (const std::string& part : parts) {
    // O_NOFOLLOW makes a symlinked part fail; a failure returns -1 and leaves nothing cached.
    UniqueFd next(
        ::openat(current ? current.get() : baseFd_, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    current = std::move(next);
  }
  parts_ = parts;
  folder_ = std::move(current);
  return folder_.get();
}

void ReadAhead::Before(std::size_t current) {
  if (next_ <= current) {
    next_ = current + 1;
    ahead_.clear();
    bytes_ = 0;
  }
  while (!ahead_.empty() && ahead_.front().first <= current) {
    bytes_ -= ahead_.front().second;
    ahead_.pop_front();
  }
  // The limits are tested before each addition, so bytes_ may pass kBytesAhead by one file's size;
  // entries with no hint are passed over and take no place in the window.
  while (next_ < entries_.size() && bytes_ < kBytesAhead && ahead_.size() < kFilesAhead) {
    const std::size_t i = next_++;
    const std::uint64_t size = Hint(i);
    if (size == 0) continue;
    ahead_.emplace_back(i, size);
    bytes_ += size;
  }
}

std::uint64_t ReadAhead::Hint(std::size_t i) {
  if (entries_[i].size == 0) return 0;
  const std::optional<InstalledPath> place = PlaceOf(entries_[i]);
  if (!place || place->folder) return 0;
  const int folderFd = tree_.Open(place->folders);
  if (folderFd < 0) return 0;
  UniqueFd fd(::openat(folderFd, place->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) != entries_[i].size)
    return 0;
  if (cache_.Find(Joined(*place), StampOf(info))) return 0;
  // Only a hint: a file system without it reads as before.
  (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_WILLNEED);
  return entries_[i].size;
}

}  // namespace korvanta::engine
