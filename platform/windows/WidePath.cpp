#include "WidePath.h"

#include <windows.h>

namespace korvanta::platform::windows {

std::wstring Wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

std::u16string FromWide(std::wstring_view text) { return std::u16string(text.begin(), text.end()); }

namespace {

// CreateDirectoryW's limit is 12 characters below MAX_PATH (room for an 8.3 name inside); one
// threshold for every call keeps the rule simple.
constexpr std::size_t kClassicLimit = MAX_PATH - 12;

bool HasVerbatimPrefix(std::wstring_view path) {
  return path.size() >= 4 && path[0] == L'\\' && path[1] == L'\\' && (path[2] == L'?' || path[2] == L'.') &&
         path[3] == L'\\';
}

}  // namespace

std::wstring Win32Path(std::u16string_view path) {
  std::wstring text = Wide(path);
  for (wchar_t& c : text)
    if (c == L'/') c = L'\\';
  if (text.size() < kClassicLimit || HasVerbatimPrefix(text)) return text;

  // The prefix turns off the system's own clean-up of the path ("." and "..", repeated
  // delimiters), so the full path is worked out first.
  const DWORD needed = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
  if (needed == 0) return text;
  std::wstring full(needed, L'\0');
  const DWORD length = GetFullPathNameW(text.c_str(), needed, full.data(), nullptr);
  if (length == 0 || length >= needed) return text;
  full.resize(length);
  if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\') return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace korvanta::platform::windows
