#include "FileSystem.h"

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

std::optional<std::string> ReadSmallRegularFile(int folderFd, const char* name, std::size_t maxBytes) {
  UniqueFd fd(::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > maxBytes)
    return std::nullopt;
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  return text;
}

}  // namespace korvanta::platform
