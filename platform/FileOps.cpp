// What the installation builds on the file-system calls, the same on every system.
#include "FileOps.h"

#include "UniqueFd.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>

namespace korvanta::platform {

InstallFileOps& SystemFileOps() {
  // A function-local static, so every caller shares one real-call object, built on first use.
  static InstallFileOps ops;
  return ops;
}

bool WriteAll(InstallFileOps& ops, int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t done = ops.Write(fd, data, size);
    // EINTR retries with the same pointer and size, since nothing was taken.
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      // Nothing written and no error would loop for ever; a full disk is the one cause known.
      if (done == 0) errno = ENOSPC;
      return false;
    }
    // A short write moves past what was taken: 10 bytes asked and 4 done leaves the next call
    // writing 6 from data+4.
    data += done;
    size -= static_cast<std::size_t>(done);
  }
  return true;
}

ReadOutcome ReadRegularFile(InstallFileOps& ops, int folderFd, const char* name, std::size_t maxBytes,
                            std::string& bytes) {
  bytes.clear();
  // O_NONBLOCK keeps a FIFO under the name from blocking the open; O_NOFOLLOW makes a symbolic
  // link fail with ELOOP, reported as kNotRegular.
  const int fd = ops.OpenAt(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT ? ReadOutcome::kMissing : errno == ELOOP ? ReadOutcome::kNotRegular
                                                                               : ReadOutcome::kFailed;
  UniqueFd owner(fd);
  FileStat info{};
  if (ops.Fstat(fd, &info) != 0) return ReadOutcome::kFailed;
  if (!S_ISREG(info.st_mode)) return ReadOutcome::kNotRegular;
  // The size is checked before the resize, so an oversized file never gets a buffer allocated.
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) return ReadOutcome::kTooLarge;
  bytes.resize(static_cast<std::size_t>(info.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ops.Read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      bytes.clear();
      return ReadOutcome::kFailed;
    }
    // End of file before st_size bytes means the file shrank; the resize below keeps what was
    // read.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return ReadOutcome::kRead;
}

bool ReplaceSmallFile(InstallFileOps& ops, int folderFd, const char* name, const char* temporaryName,
                      std::string_view bytes, const SmallFileOptions& options, Replaced* replaced) {
  Replaced scratch = Replaced::kOld;
  // A null `replaced` is written into a local, so the code below always has a target.
  Replaced& where = replaced ? *replaced : scratch;
  where = Replaced::kOld;
  // Unlinking follows nothing: a link planted under the temporary name goes, its target stays.
  if (ops.UnlinkAt(folderFd, temporaryName, 0) != 0 && errno != ENOENT) return false;
  const int fd = ops.OpenAt(folderFd, temporaryName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             static_cast<mode_t>(options.mode));
  if (fd < 0) return false;
  bool ok = WriteAll(ops, fd, bytes.data(), bytes.size()) && (!options.durable || ops.Fsync(fd) == 0);
  // The errno of the write or fsync failure, saved so that close, unlink or the folder fsync
  // cannot overwrite it before it is restored.
  int saved = errno;
  if (ops.Close(fd) != 0 && ok) {  // late write errors show here
    ok = false;
    saved = errno;
  }
  if (ok) {
    where = Replaced::kEither;
    if (ops.RenameAt(folderFd, temporaryName, folderFd, name) != 0) {
      ok = false;
      saved = errno;
    } else {
      where = Replaced::kNew;
    }
  }
  // Removes the temporary only when the rename did not succeed; its result is ignored, as the name
  // may already be gone.
  if (where != Replaced::kNew && !ok) ops.UnlinkAt(folderFd, temporaryName, 0);
  // The folder fsync makes the rename itself durable; without it a power loss could bring back the
  // old entry.
  if (ok && options.durable && ops.Fsync(folderFd) != 0) {
    ok = false;
    saved = errno;
  }
  errno = saved;
  return ok;
}

}  // namespace korvanta::platform
