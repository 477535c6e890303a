// The file-system calls of an installation on POSIX systems: the calls themselves.
#include "FileOps.h"

#include "Install.h"
#include "UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace korvanta::platform {

int InstallFileOps::OpenAt(int dirFd, const char* name, int flags, mode_t mode) {
  int fd;
  // Only this call retries on EINTR; the other calls return the system's result unchanged.
  do fd = ::openat(dirFd, name, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}
int InstallFileOps::FstatAt(int dirFd, const char* name, FileStat* info, int flags) {
  return ::fstatat(dirFd, name, info, flags);
}
int InstallFileOps::Fstat(int fd, FileStat* info) { return ::fstat(fd, info); }
int InstallFileOps::MkdirAt(int dirFd, const char* name, mode_t mode) { return ::mkdirat(dirFd, name, mode); }
ssize_t InstallFileOps::Read(int fd, void* data, std::size_t size) { return ::read(fd, data, size); }
ssize_t InstallFileOps::Write(int fd, const void* data, std::size_t size) { return ::write(fd, data, size); }
int InstallFileOps::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int InstallFileOps::Close(int fd) { return ::close(fd); }
int InstallFileOps::RenameAt(int fromDirFd, const char* from, int toDirFd, const char* to) {
  return ::renameat(fromDirFd, from, toDirFd, to);
}
int InstallFileOps::LinkAt(int fromDirFd, const char* from, int toDirFd, const char* to) {
  return ::linkat(fromDirFd, from, toDirFd, to, 0);  // a symbolic link is linked, not followed
}
int InstallFileOps::UnlinkAt(int dirFd, const char* name, int flags) { return ::unlinkat(dirFd, name, flags); }
int InstallFileOps::Fsync(int fd) { return ::fsync(fd); }
// syncfs flushes the whole file system that holds `fd`, not only that file.
int InstallFileOps::SyncFs(int fd) { return ::syncfs(fd); }
int InstallFileOps::FstatVfs(int fd, FileSystemSpace* info) { return ::fstatvfs(fd, info); }

int OpenBaseFolder(const std::string& path) {
  // An empty path opens the current directory.
  return ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

void RemoveMovedAside(int) {}  // a POSIX system removes a running program's file like any other

namespace {
struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
}  // namespace

std::vector<std::string> NamesInFolder(int folderFd) {
  std::vector<std::string> names;
  // Reopening "." gives the listing its own descriptor, so closedir closes that one and leaves
  // `folderFd` and its position alone.
  const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return names;
  }
  // readdir returns null both at the end and on error, so an error ends the list quietly with the
  // names read so far.
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view name = item->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  return names;
}

std::string SystemErrorText(int errorCode) {
  // strerrordesc_np is a GNU extension that returns null for a code it does not know, hence the
  // numeric fallback.
  if (const char* text = ::strerrordesc_np(errorCode)) return text;
  return "Unknown error " + std::to_string(errorCode);
}

}  // namespace korvanta::platform
