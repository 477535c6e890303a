/*
 * Answers path questions on UTF-16 component paths by converting them to native std::filesystem
 * paths and using the error_code overloads, so nothing throws. The small-file read and replace go
 * through the shared InstallFileOps code with the real calls.
 */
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
  // Backslashes become slashes, so "a\b" and "a/b" name the same path.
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
  // A failed status, such as a missing entry or a broken link, counts as no file.
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

std::u16string TempPath() {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec || dir.empty()) return {};
  std::u16string text = FromUtf8(dir.string());
  // text is not empty here, since an empty dir returned above, so back() is defined.
  if (!IsPathDelimiter(text.back())) text.push_back(kPathDelimiter);
  return text;
}

bool DeleteFile(std::u16string_view path) {
  std::error_code ec;
  return std::filesystem::remove(NativePath(path), ec) && !ec;
}

std::optional<std::string> ReadSmallRegularFile(NativeFolder folderFd, const char* name, std::size_t maxBytes) {
  std::string bytes;
  // Every outcome but kRead becomes nullopt; the reason is dropped.
  if (ReadRegularFile(SystemFileOps(), folderFd, name, maxBytes, bytes) != ReadOutcome::kRead) return std::nullopt;
  return bytes;
}

bool ReplaceSmallFile(NativeFolder folder, const char* name, const char* temporaryName, std::string_view bytes,
                      const SmallFileOptions& options, Replaced* replaced) {
  return ReplaceSmallFile(SystemFileOps(), folder, name, temporaryName, bytes, options, replaced);
}

}  // namespace korvanta::platform
