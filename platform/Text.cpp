/*
 * Converts between text encodings and parses numbers. A single-byte code page maps to and from
 * UTF-16 through a 32-entry table for bytes 0x80..0x9F, and UTF-16 maps to and from UTF-8 through
 * utfcpp, with bad input replaced rather than refused. It also folds ASCII case. The integer
 * parsers share one Digits loop bounded by the caller's largest value; Signed adds the minus sign,
 * and ParseInt64 adds leading blanks and a plus sign. StrtodC reads floats under the C locale, and
 * PathParts splits paths on IsPathDelimiter.
 */
#include "Text.h"

#include <clocale>
#include <cstdlib>
#include <limits>
#include <locale.h>

#include <algorithm>

#include <utf8.h>

#include <array>

namespace korvanta::platform {
namespace {

// Windows-1252 for 0x80..0x9F; the unassigned bytes map to themselves.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

constexpr char16_t Decode(unsigned char b) {
  // Bytes outside 0x80..0x9F become the code unit of the same value; inside, b - 0x80 indexes the
  // table, so 0x85 reads entry 5.
  return (b >= 0x80 && b <= 0x9F) ? kHighControls[b - 0x80] : static_cast<char16_t>(b);
}

}  // namespace

void AppendAnsi(std::u16string& out, const unsigned char* bytes, std::size_t count) {
  const std::size_t start = out.size();
  // One resize, then writes in place after whatever out already held.
  out.resize(start + count);
  char16_t* dst = out.data() + start;
  for (std::size_t i = 0; i < count; ++i) dst[i] = Decode(bytes[i]);
}

std::u16string DecodeAnsi(std::string_view bytes) {
  std::u16string out;
  AppendAnsi(out, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return out;
}

std::optional<std::string> EncodeAnsi(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char16_t c : text) {
    // ASCII and 0xA0..0xFF are written as the same byte; every other code unit must be found in
    // the table.
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    const auto* hit = std::find(kHighControls.begin(), kHighControls.end(), c);
    if (hit == kHighControls.end()) return std::nullopt;
    // The table index becomes the byte, so a unit found at index 12 is written as 0x8C. A unit
    // missing from the table returned nothing above, so output is never lossy.
    out.push_back(static_cast<char>(0x80 + (hit - kHighControls.begin())));
  }
  return out;
}

std::string ToUtf8(std::u16string_view text) {
  // Replace lone surrogates first so that utfcpp sees valid UTF-16 only.
  std::u16string clean;
  clean.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // A high surrogate followed by a low one is copied as a pair, and i steps past the low one.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      clean.push_back(c);
      clean.push_back(text[++i]);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A lone high or low surrogate becomes U+FFFD, so {0xD800, u'A'} gives U+FFFD then 'A'.
      clean.push_back(u'\uFFFD');
    } else {
      clean.push_back(c);
    }
  }
  std::string out;
  out.reserve(clean.size());
  utf8::utf16to8(clean.begin(), clean.end(), std::back_inserter(out));
  return out;
}

std::u16string FromUtf8(std::string_view text) {
  std::string valid;
  // Invalid sequences are replaced first so that utf8to16 only sees valid UTF-8.
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
  std::u16string out;
  out.reserve(valid.size());
  utf8::utf8to16(valid.begin(), valid.end(), std::back_inserter(out));
  return out;
}

namespace {

template <class Char>
bool EqualsFolded(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  // Folding works unit by unit, so texts of different lengths can never match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLowerChar(a[i]) != AsciiLowerChar(b[i])) return false;
  return true;
}

// Digits only, accumulated as a magnitude no larger than `largest`; stops long digit runs early.
template <class Char>
std::optional<std::uint64_t> Digits(std::basic_string_view<Char> text, std::uint64_t largest) {
  // Empty text is refused; signs and blanks are refused by the digit test below.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const Char c : text) {
    if (c < Char('0') || c > Char('9')) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - Char('0'));
    // The first test keeps largest - digit from wrapping below zero; the second keeps value * 10 +
    // digit within largest. With largest 255, "255" passes because 25 > (255-5)/10 = 25 is false,
    // while "256" fails because 25 > 24.
    if (digit > largest || value > (largest - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The magnitude of the most negative 64-bit value, which has no positive counterpart.
constexpr std::uint64_t kMaxNegative = std::uint64_t{1} << 63;

template <class Char>
std::optional<std::int64_t> Signed(std::basic_string_view<Char> text) {
  const bool negative = !text.empty() && text.front() == Char('-');
  if (negative) text.remove_prefix(1);
  // A negative number may reach 2^63, a positive one only 2^63 - 1.
  const std::optional<std::uint64_t> magnitude = Digits(text, negative ? kMaxNegative : kMaxNegative - 1);
  if (!magnitude) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(*magnitude);
  // 2^63 cannot be negated as an int64, so the minimum is returned directly; "-0" gives 0.
  return *magnitude == kMaxNegative ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(*magnitude);
}

}  // namespace

std::string AsciiLowercase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = AsciiLowerChar(c);
  return lower;
}

bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b) { return EqualsFolded(a, b); }
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) { return EqualsFolded(a, b); }

bool StartsWithIgnoreAsciiCase(std::u16string_view text, std::u16string_view prefix) {
  // The size check keeps substr inside text.
  return text.size() >= prefix.size() && EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

std::optional<std::uint64_t> ParseDigits(std::string_view text, std::uint64_t largest) { return Digits(text, largest); }
std::optional<std::uint64_t> ParseDigits(std::u16string_view text, std::uint64_t largest) {
  return Digits(text, largest);
}
std::optional<std::int64_t> ParseSignedDigits(std::string_view text) { return Signed(text); }

// The C locale is created once, so '.' is the decimal point whatever locale the program set. No
// end pointer is taken, so trailing text is ignored and text with no number gives 0.
double StrtodC(const char* text) {
#ifdef _WIN32
  static const _locale_t cLocale = _create_locale(LC_ALL, "C");
  return _strtod_l(text, nullptr, cLocale);
#else
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text, nullptr, cLocale);
#endif
}

std::optional<std::int32_t> ParseInt32(std::u16string_view text) {
  const std::optional<std::int64_t> value = ParseInt64(text);
  // Parsing as 64 bits first lets out-of-range values be refused instead of truncated.
  if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

std::optional<std::int64_t> ParseInt64(std::u16string_view text) {
  std::size_t blanks = 0;
  while (blanks < text.size() && text[blanks] == u' ') ++blanks;
  text.remove_prefix(blanks);
  if (!text.empty() && text.front() == u'+') {
    text.remove_prefix(1);
    // Signed accepts its own '-', so without this "+-5" would read as -5. A lone "+" leaves empty
    // text, which Digits refuses.
    if (!text.empty() && text.front() == u'-') return std::nullopt;  // one sign at most
  }
  return Signed(text);
}

std::vector<std::string> PathParts(std::string_view path) {
  std::vector<std::string> parts;
  // Running while start <= size yields a final empty part after a trailing delimiter, and one
  // empty part for an empty path: "a//b/" gives "a", "", "b", "".
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = start;
    while (end < path.size() && !IsPathDelimiter(path[end])) ++end;
    parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace korvanta::platform
