/*
 * Opens an archive file read-only and checks it is a non-empty regular file. It then wraps the
 * descriptor in FdSource, whose ReadAt is pread retried on EINTR. The size comes once from fstat
 * and is not read again.
 */
#include "ArchiveFile.h"

#include "Errors.h"
#include "FileSystem.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace korvanta::platform {
namespace {

// The archive's bytes through pread, which leaves no shared file position to keep.
class FdSource final : public ArchiveSource {
 public:
  FdSource(UniqueFd fd, std::uint64_t size) : fd_(std::move(fd)), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  std::int64_t ReadAt(std::uint64_t offset, char* buffer, std::size_t size) override {
    for (;;) {
      const ssize_t got = ::pread(fd_.get(), buffer, size, static_cast<off_t>(offset));
      // A short count happens only at the end of the file; -1 leaves errno set for the caller.
      if (got >= 0 || errno != EINTR) return got;
    }
  }

 private:
  UniqueFd fd_;
  std::uint64_t size_;
};

}  // namespace

std::unique_ptr<ArchiveSource> OpenArchiveFile(const std::u16string& path) {
  // O_NONBLOCK keeps a named pipe under that name from blocking the open.
  UniqueFd fd(::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) throw EArchiveError(InOutErrorText(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) throw EArchiveError(InOutErrorText(errno));
  // A directory is reported as not found, any other non-regular file as unhandled, and an empty
  // file as invalid.
  if (S_ISDIR(info.st_mode)) throw EArchiveError(u"File not found");
  if (!S_ISREG(info.st_mode)) throw EArchiveError(u"Unhandled Archive Type");
  if (info.st_size == 0) throw EArchiveError(u"Invalid Stream");
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return std::make_unique<FdSource>(std::move(fd), static_cast<std::uint64_t>(info.st_size));
}

}  // namespace korvanta::platform
