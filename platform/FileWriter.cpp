/*
 * Opens the destination folder chain with openat, refusing a symbolic link at each step, then
 * writes the file by truncating in place, into an exclusively created temporary name, or by
 * appending to a partial file. WriteAll either hands the bytes to a DirectWriter thread or writes
 * them itself and starts their write-back through WriteBehind. Close flushes and finishes the
 * direct writer before closing the descriptor; Commit closes, then renames the temporary over the
 * name.
 */
#include "FileWriter.h"

#include "Assert.h"
#include "FileSystem.h"
#include "Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace korvanta::platform {
namespace {

constexpr mode_t kNewFileMode = 0644;

[[noreturn]] void Fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

bool IsLink(int folder, const std::string& name) {
  struct stat info {};
  // A failed fstatat counts as not a link.
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

int OpenFolder(int parent, const std::string& name) {
  int fd;
  do {
    // O_NOFOLLOW with O_DIRECTORY makes a link or a non-folder fail instead of being entered.
    fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

FreeSpaceProbe& Probe() {
  // Empty unless a test set it, in which case FreeSpace asks it instead of the system.
  static FreeSpaceProbe probe;
  return probe;
}

}  // namespace

FileDestination::FileDestination(std::u16string_view trusted, std::u16string_view below) {
  // An empty trusted folder means the working folder; links in its path are followed.
  const std::string base = trusted.empty() ? std::string(".") : NativePath(trusted).string();
  folder_.reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_) Fail(errno, "cannot open the folder " + base);

  const std::string path = NativePath(below).string();
  std::vector<std::string> parts = PathParts(path);
  // The last part is the file name, the rest are folders walked below: "a/b/file" opens a, then b,
  // leaving name_ "file".
  name_ = std::move(parts.back());
  parts.pop_back();
  for (const std::string& part : parts) {
    if (part.empty() || part == ".") continue;
    UniqueFd next(OpenFolder(folder_.get(), part));
    if (!next) {
      // With O_DIRECTORY a link to a folder reports ENOTDIR; say what it is.
      const int error = IsLink(folder_.get(), part) ? ELOOP : errno;
      Fail(error, "cannot open the folder " + part + " of " + path);
    }
    // Each step opens from the folder just reached, so folder_ ends as the innermost folder.
    folder_ = std::move(next);
  }
  // A trailing "." names the folder itself, leaving no file name, so Open fails with EISDIR.
  if (name_ == ".") name_.clear();
}

bool FileDestination::NameIsLink() const { return !name_.empty() && IsLink(folder_.get(), name_); }

FileWriter::FileWriter(FileDestination where, WriteMode mode, WritePath path)
    : where_(std::move(where)), mode_(mode), buffer_(new unsigned char[kBufferSize]) {
  // Direct writes need an empty file written from offset zero; a resumable partial file is
  // continued at its end.
  KORVANTA_ASSERT(path == WritePath::kCached || mode != WriteMode::kResumable);  // a partial file is appended to
  Open();
  if (path == WritePath::kDirect && mode != WriteMode::kResumable) {
    // Without its buffers the bytes go through the cache: slower, never wrong.
    try {
      // Made on the already open descriptor; any exception from it leaves direct_ empty, and
      // WriteAll then uses plain write().
      direct_ = std::make_unique<DirectWriter>(fd_);
    } catch (...) {
      direct_.reset();
    }
  }
}

void FileWriter::Open() {
  const std::string& name = where_.name();
  if (name.empty()) Fail(EISDIR, "no file name to write");
  if (mode_ == WriteMode::kResumable) {
    const std::string partial = PartialFileName(name);
    do {
      // O_RDWR lets ReadExisting read the earlier bytes back; without O_EXCL an existing partial
      // file is reopened.
      fd_ = ::openat(where_.folder(), partial.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     kNewFileMode);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) Fail(errno, "cannot open " + partial);
    struct stat info {};
    // The seek to the end puts later writes after the bytes already there.
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || ::lseek(fd_, 0, SEEK_END) < 0) {
      ::close(fd_);
      fd_ = -1;
      Fail(EINVAL, partial + " is not a regular file");
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    // ReadExisting replays exactly this many bytes, the size at open.
    existing_ = static_cast<std::uint64_t>(info.st_size);
    temporary_ = partial;
    return;
  }
  if (mode_ == WriteMode::kInPlace) {
    // O_NONBLOCK: a named pipe under the name must fail here, not hang the caller.
    do {
      // O_TRUNC empties an existing file; O_NOFOLLOW makes a link under the name fail.
      fd_ = ::openat(where_.folder(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                     kNewFileMode);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) Fail(errno, "cannot create " + name);
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd_);
      fd_ = -1;
      Fail(EINVAL, name + " is not a regular file");
    }
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return;
  }

  // Up to 100 fresh names: a collision (EEXIST) or EINTR tries another, any other error stops at
  // once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = TemporaryNameFor(name);
    fd_ = ::openat(where_.folder(), candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   kNewFileMode);
    if (fd_ >= 0) {
      temporary_ = std::move(candidate);
      return;
    }
    if (errno != EEXIST && errno != EINTR) break;
  }
  Fail(errno, "cannot create a temporary file beside " + name);
}

void FileWriter::ReadExisting(const std::function<void(const unsigned char*, std::size_t)>& use) const {
  KORVANTA_ASSERT(mode_ == WriteMode::kResumable);  // only a partial file holds earlier bytes
  if (fd_ < 0) Fail(EBADF, "file is closed");
  std::vector<unsigned char> block(kBufferSize);
  for (std::uint64_t at = 0; at < existing_;) {
    // Blocks of kBufferSize up to existing_: 600 KiB held gives 256, 256 and 88 KiB.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), existing_ - at));
    const ssize_t n = ::pread(fd_, block.data(), want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before existing_ means the file shrank; EIO is reported instead of looping
    // forever.
    if (n <= 0) Fail(n < 0 ? errno : EIO, "cannot read back " + temporary_);
    use(block.data(), static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
}

void FileWriter::Restart() {
  if (fd_ < 0) Fail(EBADF, "file is closed");
  // Buffered bytes not yet written are dropped along with the file's content.
  used_ = 0;
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) Fail(errno, "cannot empty " + temporary_);
}

void FileWriter::Discard() noexcept {
  direct_.reset();  // its thread ends before the descriptor does
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  used_ = 0;
  // The partial file is unlinked too, so a resumable Discard loses the earlier bytes.
  RemoveTemporary();
}

bool FileWriter::IsOpen() const noexcept { return fd_ >= 0; }

void FileWriter::WriteAll(const unsigned char* p, std::size_t left) {
  if (direct_) {
    // The direct writer queues the bytes; a failure shows later, from its Write or Finish.
    direct_->Write(p, left);
    return;
  }
  const auto total = static_cast<off_t>(left);
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes with no error is taken as a full disk.
    if (n <= 0) Fail(n < 0 ? errno : ENOSPC, "write failed");
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The disk starts on these bytes now, so a long download never meets the kernel's throttling of
  // dirty pages (a stall of the window's thread) nor leaves them all to the close or a later sync.
  if (const off_t end = ::lseek(fd_, 0, SEEK_CUR); end >= total) writeBehind_.Written(fd_, end - total, end);
}

void FileWriter::Close() {
  if (fd_ < 0) return;
  // Kept locally so that on failure the descriptor is still closed after the direct writer stops.
  const int fd = fd_;
  try {
    Flush();
    if (direct_) direct_->Finish();
  } catch (...) {
    direct_.reset();  // its thread ends before the descriptor does
    // Cleared before the close, so a second Close returns at once.
    fd_ = -1;
    ::close(fd);
    throw;
  }
  direct_.reset();
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) Fail(errno, "close failed");
}

void FileWriter::Commit() {
  // In place there is no temporary file, so Commit fails with EINVAL.
  if (temporary_.empty()) Fail(EINVAL, "no temporary file to commit");
  try {
    Close();
  } catch (...) {
    RemoveTemporary();
    throw;
  }
  // renameat replaces any file under the name; both names are looked up in the same held folder.
  if (::renameat(where_.folder(), temporary_.c_str(), where_.folder(), where_.name().c_str()) != 0) {
    const int error = errno;
    RemoveTemporary();
    Fail(error, "cannot rename the temporary file to " + where_.name());
  }
  // Cleared so the destructor no longer removes the committed file.
  temporary_.clear();
}

void FileWriter::RemoveTemporary() noexcept {
  if (temporary_.empty()) return;
  ::unlinkat(where_.folder(), temporary_.c_str(), 0);
  temporary_.clear();
}

std::optional<std::uint64_t> FreeSpace(int folderFd) {
  if (const FreeSpaceProbe& probe = Probe()) return probe(folderFd);
  struct statvfs info {};
  if (::fstatvfs(folderFd, &info) != 0) return std::nullopt;
  // f_bavail counts blocks free to unprivileged users in f_frsize units: 1000 blocks of 4096 bytes
  // gives 4096000 bytes.
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

// An empty function is false in FreeSpace's test, so the system is asked again.
void SetFreeSpaceProbe(FreeSpaceProbe probe) { Probe() = std::move(probe); }

}  // namespace korvanta::platform
