#include "FileOps.h"

#include <fcntl.h>
#include <stdio.h>  // renameat
#include <unistd.h>

#include <cerrno>

namespace korvanta::platform {

int InstallFileOps::OpenAt(int dirFd, const char* name, int flags, mode_t mode) {
  int fd;
  do fd = ::openat(dirFd, name, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}
int InstallFileOps::FstatAt(int dirFd, const char* name, struct stat* info, int flags) {
  return ::fstatat(dirFd, name, info, flags);
}
int InstallFileOps::Fstat(int fd, struct stat* info) { return ::fstat(fd, info); }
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
int InstallFileOps::SyncFs(int fd) { return ::syncfs(fd); }
int InstallFileOps::FstatVfs(int fd, struct statvfs* info) { return ::fstatvfs(fd, info); }

InstallFileOps& SystemFileOps() {
  static InstallFileOps ops;
  return ops;
}

bool WriteAll(InstallFileOps& ops, int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t done = ops.Write(fd, data, size);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      // Nothing written and no error would loop for ever; a full disk is the one cause known.
      if (done == 0) errno = ENOSPC;
      return false;
    }
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

}  // namespace korvanta::platform
