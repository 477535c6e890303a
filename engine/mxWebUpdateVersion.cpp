// Judging the published version against the installed one in the three version forms.
#include "mxWebUpdate.h"

#include "mxWebUpdateVersion.h"

#include "Text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace mxVersion {

// Parses one dot-separated part. A "$", "x", "X" or "0x" prefix after spaces and an optional sign
// selects hex; any other character in a hex part gives 0. Example: "-$1" reads value 1, and the
// pattern 0xFFFFFFFF becomes -1.
std::int32_t PartToInt(std::u16string_view part) {
  std::size_t i = 0;
  while (i < part.size() && part[i] == u' ') ++i;
  bool negative = false;
  if (i < part.size() && (part[i] == u'+' || part[i] == u'-')) negative = part[i++] == u'-';

  bool hex = false;
  if (i < part.size() && part[i] == u'$') {
    hex = true;
    ++i;
  } else if (i < part.size() && (part[i] == u'x' || part[i] == u'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < part.size() && part[i] == u'0' && (part[i + 1] == u'x' || part[i + 1] == u'X')) {
    hex = true;
    i += 2;
  }
  // A decimal part goes whole to ParseInt32, spaces and sign included; a failed parse counts as 0.
  if (!hex) return korvanta::platform::ParseInt32(part).value_or(0);
  if (i == part.size()) return 0;  // no digits

  std::uint32_t value = 0;
  int significant = 0;
  for (; i < part.size(); ++i) {
    const char16_t c = part[i];
    int digit;
    if (c >= u'0' && c <= u'9') digit = c - u'0';
    else if (c >= u'a' && c <= u'f') digit = c - u'a' + 10;
    else if (c >= u'A' && c <= u'F') digit = c - u'A' + 10;
    else return 0;
    // Leading zeros are not counted, so "$00000000FF" still fits. A ninth significant digit gives
    // 0 instead of shifting bits out of 32.
    if (significant > 0 || digit != 0) ++significant;
    if (significant > 8) return 0;
    value = (value << 4) | static_cast<std::uint32_t>(digit);
  }
  // A 32-bit two's-complement pattern; a sign negates it with wrap-around.
  const std::uint32_t pattern = negative ? 0u - value : value;
  return static_cast<std::int32_t>(pattern);
}

// Accepts spaces, a sign, digits with at most one point, and an exponent that has digits. Anything
// left over gives nullopt. Example: in "1.2.3" the second point stops the scan short of the end,
// so the result is nothing; ".5" passes.
std::optional<double> TextToNumber(std::u16string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == u' ') ++i;
  std::string ascii;
  const std::size_t begin = i;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ascii.push_back(static_cast<char>(text[i++]));
  bool digits = false;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= u'0' && c <= u'9') {
      digits = true;
    } else if (c == u'.' && !point) {
      point = true;
    } else {
      break;
    }
    ascii.push_back(static_cast<char>(c));
  }
  if (!digits) return std::nullopt;
  if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
    ascii.push_back('e');
    ++i;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ascii.push_back(static_cast<char>(text[i++]));
    bool expDigits = false;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
      ascii.push_back(static_cast<char>(text[i]));
      expDigits = true;
    }
    if (!expDigits) return std::nullopt;
  }
  if (i != text.size() || i == begin) return std::nullopt;

  // Always "." as the separator, whatever the user's locale.
  errno = 0;
  const double value = korvanta::platform::StrtodC(ascii.c_str());
  // Beyond the range of a double: not a version; an underflow is the nearest value, 0.
  if (errno == ERANGE && std::isinf(value)) return std::nullopt;
  return value;
}

}  // namespace mxVersion

bool mxVersion::IsNewer(std::u16string_view Installed, std::u16string_view Published, TmxVersionFormat Format) {
  switch (Format) {
    // Parts are compared pairwise as integers, and the first unequal pair decides. Example: "1.10"
    // against "1.9" compares 10 with 9, so it is not newer. "1.2" against "1.2.1" gives false,
    // because the installed version ends first.
    case vfStandard:
      for (;;) {
        const std::size_t iDot = Installed.find(u'.');
        const std::size_t pDot = Published.find(u'.');
        const std::int32_t iPart = PartToInt(Installed.substr(0, iDot));
        const std::int32_t pPart = PartToInt(Published.substr(0, pDot));
        if (pPart != iPart) return pPart > iPart;
        if (iDot == std::u16string_view::npos) return false;  // the installed version's last part was equal
        Installed.remove_prefix(iDot + 1);
        // Once the published version runs out, each further part reads as empty and so as 0.
        Published = pDot == std::u16string_view::npos ? std::u16string_view() : Published.substr(pDot + 1);
      }
    case vfString:
      // UTF-16 code units compared unsigned: std::u16string_view orders char16_t that way.
      return Published > Installed;
    // An installed version that is not a number never counts as older; a published one that is not
    // a number is never newer.
    case vfNumber: {
      const std::optional<double> i = TextToNumber(Installed);
      if (!i) return false;
      const std::optional<double> p = TextToNumber(Published);
      return p && *i < *p;
    }
  }
  // Reached only for a format value outside the three cases.
  return false;
}

// The product info's version is the installed one and FProductVersion the published one;
// DoNoUpdateFound runs only when the published version is not newer.
bool TmxWebUpdate::IsNewerVersion() {
  if (mxVersion::IsNewer(FProductInfo->Version(), FProductVersion, FProductInfo->VersionFormat())) return true;
  DoNoUpdateFound();
  return false;
}
