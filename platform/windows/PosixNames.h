// The POSIX names the installation's shared code is written with, for the MinGW build: open flags,
// *at() flags and file types that MinGW's headers lack, and the two records its stat and statvfs
// cannot fill (MinGW's struct stat has a 16-bit inode and a 32-bit size). Their meaning is the one
// platform/windows/FileOps.cpp gives them; no MinGW C library call ever sees these flags.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>

// Above every _O_ flag of MinGW's <fcntl.h>.
#ifndef O_DIRECTORY
#define O_DIRECTORY 0x100000
#endif
#ifndef O_NOFOLLOW
#define O_NOFOLLOW 0x200000
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0x400000  // handles are never inherited here: nothing to do
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0x800000  // no pipe is opened by name through these calls: nothing to do
#endif
#ifndef O_NOCTTY
#define O_NOCTTY 0
#endif

#ifndef AT_FDCWD
#define AT_FDCWD (-100)
#endif
#ifndef AT_SYMLINK_NOFOLLOW
#define AT_SYMLINK_NOFOLLOW 0x100
#endif
#ifndef AT_REMOVEDIR
#define AT_REMOVEDIR 0x200
#endif

// A reparse point (symbolic link or junction) is reported as a link.
#ifndef S_IFLNK
#define S_IFLNK 0xA000
#endif
#ifndef S_IFSOCK
#define S_IFSOCK 0xC000
#endif
#ifndef S_ISLNK
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#endif

namespace korvanta::platform {

// What Fstat and FstatAt fill: the volume's serial number and the file's 64-bit index stand for
// the device and inode numbers.
struct FileStat {
  std::uint64_t st_dev = 0;
  std::uint64_t st_ino = 0;
  unsigned st_mode = 0;  // S_IFREG, S_IFDIR or S_IFLNK, with 0644 or 0444 (read-only) or 0755
  std::uint64_t st_nlink = 0;
  std::int64_t st_size = 0;
};

// What FstatVfs fills: the free space of the folder's volume (GetDiskFreeSpaceExW, the caller's
// quota counted), in units of f_frsize bytes.
struct FileSystemSpace {
  unsigned long long f_frsize = 0;
  unsigned long long f_bsize = 0;
  unsigned long long f_bavail = 0;
  unsigned long long f_blocks = 0;
};

}  // namespace korvanta::platform
