// The file-system questions on Win32's wide-character calls, long paths included.
#include "FileSystem.h"

#include "WidePath.h"

#include <windows.h>
// <windows.h> maps DeleteFile to DeleteFileW; the component's own function keeps its name.
#undef DeleteFile

namespace korvanta::platform {

using windows::Win32Path;

std::filesystem::path NativePath(std::u16string_view path) {
  std::wstring text = windows::Wide(path);
  for (wchar_t& c : text)
    if (c == L'/') c = L'\\';
  return std::filesystem::path(text);
}

namespace {

// The attributes of what the path names, a symbolic link or junction followed to its target;
// nothing when it does not exist or cannot be reached.
std::optional<DWORD> TargetAttributes(std::u16string_view path) {
  if (path.empty()) return std::nullopt;
  const std::wstring name = Win32Path(path);
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return attributes;
  // Opening follows the link; backup semantics let a folder be opened at all.
  const HANDLE file = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  if (!known) return std::nullopt;
  return info.dwFileAttributes;
}

}  // namespace

bool DirectoryExists(std::u16string_view path) {
  const std::optional<DWORD> attributes = TargetAttributes(path);
  return attributes && (*attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool FileExists(std::u16string_view path) {
  const std::optional<DWORD> attributes = TargetAttributes(path);
  return attributes && !(*attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::u16string TempPath() {
  // First the length it needs (the terminating zero included), then the text.
  const DWORD needed = GetTempPathW(0, nullptr);
  if (needed == 0) return {};
  std::wstring text(needed, L'\0');
  const DWORD length = GetTempPathW(needed, text.data());
  if (length == 0 || length >= needed) return {};
  text.resize(length);
  std::u16string result = windows::FromWide(text);
  if (!IsPathDelimiter(result.back())) result.push_back(u'\\');
  return result;
}

bool DeleteFile(std::u16string_view path) {
  if (path.empty()) return false;
  const std::wstring name = Win32Path(path);
  if (DeleteFileW(name.c_str())) return true;
  // A read-only file is deleted on POSIX systems (the folder's rights decide), so it is here too.
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_READONLY) ||
      (attributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  if (!SetFileAttributesW(name.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) return false;
  if (DeleteFileW(name.c_str())) return true;
  SetFileAttributesW(name.c_str(), attributes);  // leave it as it was
  return false;
}

}  // namespace korvanta::platform
