// Text conversions at the boundaries: the system's single-byte code page (Windows-1252 everywhere)
// and UTF-8 for file names and network addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::platform {

// One character per byte through Windows-1252. The five bytes that the code page leaves unassigned
// (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the code points of the same value, so no byte is ever lost.
std::u16string DecodeAnsi(std::string_view bytes);

// Appends the decoded bytes to `out` without a temporary: the transfer calls this per block.
void AppendAnsi(std::u16string& out, const unsigned char* bytes, std::size_t count);

// The inverse of DecodeAnsi; nothing when a character has no byte in Windows-1252.
std::optional<std::string> EncodeAnsi(std::u16string_view text);

// UTF-16 to UTF-8. A lone surrogate becomes U+FFFD instead of failing: a name with one cannot
// exist on the file system anyway, and a conversion must never throw at a boundary.
std::string ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16; invalid sequences become U+FFFD.
std::u16string FromUtf8(std::string_view text);

// Optional leading blanks, an optional "+" or "-" and decimal digits within the signed 32-bit range,
// and nothing else; none otherwise. Content-Length values and the decimal parts of versions.
std::optional<std::int32_t> ParseInt32(std::u16string_view text);
// The same rules within the signed 64-bit range: Content-Length values of large downloads.
std::optional<std::int64_t> ParseInt64(std::u16string_view text);

// One or more ASCII digits and nothing else, at most `largest`; none otherwise. The one reader of
// decimal numbers: the rules above, and the program's own files and headers, which take no blank
// and no sign, build on it.
std::optional<std::uint64_t> ParseDigits(std::string_view text, std::uint64_t largest = UINT64_MAX);
std::optional<std::uint64_t> ParseDigits(std::u16string_view text, std::uint64_t largest = UINT64_MAX);
// An optional "-" and digits within the signed 64-bit range: what std::to_string writes.
std::optional<std::int64_t> ParseSignedDigits(std::string_view text);

// strtod in the C locale ('.' as the decimal separator, whatever the user's), errno as strtod sets it.
double StrtodC(const char* text);

// ASCII-only case folding, used wherever the rules ignore the case of the letters a to z only:
// names on disk, URL schemes. Any other character is its own fold.
template <class Char>
constexpr Char AsciiLowerChar(Char c) {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}
constexpr char16_t AsciiUpper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }
std::string AsciiLowercase(std::string_view text);
bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreAsciiCase(std::u16string_view text, std::u16string_view prefix);

// True for both delimiters: paths the component is given and archive entries use '\' as well as
// '/', as the client's platform does.
template <class Char>
constexpr bool IsPathDelimiter(Char c) {
  return c == Char('/') || c == Char('\\');
}

// The parts of a path between its delimiters, empty ones included; the last is the name.
std::vector<std::string> PathParts(std::string_view path);

}  // namespace korvanta::platform
