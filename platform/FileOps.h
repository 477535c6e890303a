// The file-system calls of the program's own small files and of an installation, behind one
// interface so tests can fail or stop the process at any one of them.
#pragma once

#include "FileSystem.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace korvanta::platform {

// They behave as the POSIX calls of the same name (-1 and errno on failure).
class InstallFileOps {
 public:
  virtual ~InstallFileOps() = default;
  virtual int OpenAt(int dirFd, const char* name, int flags, mode_t mode);
  virtual int FstatAt(int dirFd, const char* name, struct stat* info, int flags);
  virtual int Fstat(int fd, struct stat* info);
  virtual int MkdirAt(int dirFd, const char* name, mode_t mode);
  virtual ssize_t Read(int fd, void* data, std::size_t size);
  virtual ssize_t Write(int fd, const void* data, std::size_t size);
  virtual int Fchmod(int fd, mode_t mode);
  virtual int Close(int fd);
  virtual int RenameAt(int fromDirFd, const char* from, int toDirFd, const char* to);
  virtual int LinkAt(int fromDirFd, const char* from, int toDirFd, const char* to);
  virtual int UnlinkAt(int dirFd, const char* name, int flags);
  virtual int Fsync(int fd);
  virtual int SyncFs(int fd);
  virtual int FstatVfs(int fd, struct statvfs* info);
};

// The real calls.
InstallFileOps& SystemFileOps();

// Writes all `size` bytes through `ops`, going on after short writes and EINTR; false on a failure
// (errno tells why; ENOSPC when the system writes nothing and reports no error).
bool WriteAll(InstallFileOps& ops, int fd, const char* data, std::size_t size);

// ReadSmallRegularFile through `ops`, telling why a file was not read. A file that shrinks while
// it is read gives what it still held.
ReadOutcome ReadRegularFile(InstallFileOps& ops, int folderFd, const char* name, std::size_t maxBytes,
                            std::string& bytes);

// ReplaceSmallFile through `ops`.
bool ReplaceSmallFile(InstallFileOps& ops, int folderFd, const char* name, const char* temporaryName,
                      std::string_view bytes, const SmallFileOptions& options, Replaced* replaced = nullptr);

}  // namespace korvanta::platform
