#include "FileSystem.h"

#include "FileOps.h"

#include "Text.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace korvanta::platform {

std::filesystem::path NativePath(std::u16string_view path) {
  std::u16string copy(path);
  for (char16_t& c : copy)
    if (c == u'\\') c = u'/';
  return std::filesystem::path(ToUtf8(copy));
}

bool DirectoryExists(std::u16string_view path) {
  if (path.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_directory(NativePath(path), ec);
}

bool FileExists(std::u16string_view path) {
  if (path.empty()) return false;
  std::error_code ec;
  const auto status = std::filesystem::status(NativePath(path), ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

std::u16string TempPath() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec || dir.empty()) return {};
  std::u16string text = FromUtf8(dir.string());
  if (!IsPathDelimiter(text.back())) text.push_back(kPathDelimiter);
  return text;
}

bool DeleteFile(std::u16string_view path) {
  std::error_code ec;
  return std::filesystem::remove(NativePath(path), ec) && !ec;
}

ReadOutcome ReadRegularFile(InstallFileOps& ops, int folderFd, const char* name, std::size_t maxBytes,
                            std::string& bytes) {
  bytes.clear();
  const int fd = ops.OpenAt(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT ? ReadOutcome::kMissing : errno == ELOOP ? ReadOutcome::kNotRegular
                                                                               : ReadOutcome::kFailed;
  UniqueFd owner(fd);
  struct stat info {};
  if (ops.Fstat(fd, &info) != 0) return ReadOutcome::kFailed;
  if (!S_ISREG(info.st_mode)) return ReadOutcome::kNotRegular;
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
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return ReadOutcome::kRead;
}

std::optional<std::string> ReadSmallRegularFile(NativeFolder folderFd, const char* name, std::size_t maxBytes) {
  std::string bytes;
  if (ReadRegularFile(SystemFileOps(), folderFd, name, maxBytes, bytes) != ReadOutcome::kRead) return std::nullopt;
  return bytes;
}

bool ReplaceSmallFile(InstallFileOps& ops, int folderFd, const char* name, const char* temporaryName,
                      std::string_view bytes, const SmallFileOptions& options, Replaced* replaced) {
  Replaced scratch = Replaced::kOld;
  Replaced& where = replaced ? *replaced : scratch;
  where = Replaced::kOld;
  // Unlinking follows nothing: a link planted under the temporary name goes, its target stays.
  if (ops.UnlinkAt(folderFd, temporaryName, 0) != 0 && errno != ENOENT) return false;
  const int fd = ops.OpenAt(folderFd, temporaryName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  if (fd < 0) return false;
  bool ok = WriteAll(ops, fd, bytes.data(), bytes.size()) && (!options.durable || ops.Fsync(fd) == 0);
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
  if (where != Replaced::kNew && !ok) ops.UnlinkAt(folderFd, temporaryName, 0);
  if (ok && options.durable && ops.Fsync(folderFd) != 0) {
    ok = false;
    saved = errno;
  }
  errno = saved;
  return ok;
}

bool ReplaceSmallFile(NativeFolder folder, const char* name, const char* temporaryName, std::string_view bytes,
                      const SmallFileOptions& options, Replaced* replaced) {
  return ReplaceSmallFile(SystemFileOps(), folder, name, temporaryName, bytes, options, replaced);
}

}  // namespace korvanta::platform
