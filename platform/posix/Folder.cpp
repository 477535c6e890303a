/*
 * Small folder operations relative to an open folder descriptor, each reporting failure by its
 * result rather than throwing.
 */
#include "Folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace korvanta::platform {

std::optional<std::uint64_t> RegularFileSize(NativeFolder folder, const char* name) {
  struct stat info {};
  // With AT_SYMLINK_NOFOLLOW a symbolic link is not regular, even when it points at a file, so it
  // yields nullopt.
  if (::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

bool NameTaken(NativeFolder folder, const char* name) {
  struct stat info {};
  // Any error other than ENOENT, EACCES for example, counts as taken.
  return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

bool RemoveName(NativeFolder folder, const char* name) { return ::unlinkat(folder, name, 0) == 0; }

UniqueFolder OpenFolderIn(NativeFolder parent, const char* name) {
  // O_NOFOLLOW makes a symbolic link at `name` fail; the UniqueFolder then holds -1.
  return UniqueFolder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool MakeFolderIn(NativeFolder parent, const char* name, unsigned mode) {
  // EEXIST counts as success even when the existing name is not a folder.
  return ::mkdirat(parent, name, mode) == 0 || errno == EEXIST;
}

std::vector<std::string> NamesIn(NativeFolder folder) {
  std::vector<std::string> names;
  const int listFd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return names;
  // Listing from its own descriptor; closedir later closes listFd too.
  DIR* listing = ::fdopendir(listFd);
  if (!listing) {
    ::close(listFd);
    return names;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

}  // namespace korvanta::platform
