// The file-system calls of the program's own small files and of an installation, behind one
// interface so tests can fail or stop the process at any one of them.
//
// The calls keep their POSIX meaning on both systems, descriptors included. On Windows a
// descriptor is an entry of the table in platform/windows/FileOps.cpp: a handle and the full
// ("\\?\") path it was opened by; a name is looked up by joining it to its folder's path, and no
// reparse point (symbolic link or junction) is ever followed below a folder opened here. There:
//   - Fsync is FlushFileBuffers; on a folder, FlushFileBuffers on a handle of the folder opened
//     for writing, which makes NTFS write the folder's entries (where a file system cannot flush a
//     folder, FAT or a network share, its entries reach the disk when the system writes them);
//   - SyncFs, which Windows lacks, flushes every file written through these calls since the last
//     SyncFs (followed through their renames), then every folder in which they made, renamed or
//     removed a name: the files of an installation are all written here;
//   - RenameAt is MoveFileExW with MOVEFILE_REPLACE_EXISTING: within one volume Windows writes
//     the rename lazily, like POSIX systems (MOVEFILE_WRITE_THROUGH only waits for the copy of a
//     move across volumes), so it is durable only after the folder's flush. LinkAt is
//     CreateHardLinkW, UnlinkAt is DeleteFileW or RemoveDirectoryW;
//   - FstatVfs tells the free space (GetDiskFreeSpaceExW) only;
//   - errno holds the POSIX value the shared code tests; SystemErrorText(errno) gives the
//     system's own text of the Win32 error behind it (FormatMessageW).
#pragma once

#include "FileSystem.h"

#ifdef _WIN32
#include "windows/PosixNames.h"
#else
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#endif

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::platform {

#ifndef _WIN32
using FileStat = struct stat;
using FileSystemSpace = struct statvfs;
#endif

// They behave as the POSIX calls of the same name (-1 and errno on failure).
class InstallFileOps {
 public:
  virtual ~InstallFileOps() = default;
  virtual int OpenAt(int dirFd, const char* name, int flags, mode_t mode);
  virtual int FstatAt(int dirFd, const char* name, FileStat* info, int flags);
  virtual int Fstat(int fd, FileStat* info);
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
  virtual int FstatVfs(int fd, FileSystemSpace* info);
};

// The real calls.
InstallFileOps& SystemFileOps();

// Opens the folder at `path` (UTF-8, relative to the working folder or absolute; links on the way
// followed, the caller chose it) for the calls above; -1 and errno on failure. Closed by UniqueFd or
// InstallFileOps::Close.
int OpenBaseFolder(const std::string& path);

// Removes what an earlier installation below the open folder had to move aside because the system
// would not remove it then: on Windows the running program's own file, which is renamed into the
// private folder (kInstallFolderName) when it is replaced, under a name recorded there. Files still
// in use stay for the next call. Nothing to do on POSIX systems.
void RemoveMovedAside(int baseFd);

// The names in the open folder ("." and ".." left out), unsorted; empty when it cannot be listed.
std::vector<std::string> NamesInFolder(int folderFd);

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
