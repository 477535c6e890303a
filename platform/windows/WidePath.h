// Component paths (UTF-16 text) as Win32 wide-character paths.
#pragma once

#include <string>
#include <string_view>

namespace korvanta::platform::windows {

// UTF-16 text as wchar_t text: both are UTF-16 on Windows, so the code units are copied.
std::wstring Wide(std::u16string_view text);
std::u16string FromWide(std::wstring_view text);

// The path for a Win32 file call: '/' becomes '\'; a path too long for the classic limit becomes
// absolute and gets the "\\?\" prefix ("\\?\UNC\" for a share), which lifts the limit to about
// 32767 characters. Short paths stay as they are, relative ones included.
std::wstring Win32Path(std::u16string_view path);

}  // namespace korvanta::platform::windows
