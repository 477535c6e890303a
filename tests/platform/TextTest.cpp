/*
 * Checks the text helpers against fixed tables of inputs and expected results. The helpers covered
 * are Windows-1252 decoding and encoding, UTF-8 conversion, strict integer readers, ASCII-only
 * case folding, path delimiters and SHA-256 hex digests. The decoding and encoding tests build a
 * string of all 256 byte values, so every byte is covered once. The reader tests pair each input
 * with an optional, where std::nullopt means the text is refused.
 */
#include "Signing.h"
#include "Text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace {

using namespace korvanta::platform;

// DecodeAnsi must give exactly one UTF-16 unit per byte. ASCII and 0xA0 to 0xFF keep their code
// point, so only 0x80 to 0x9F need the sample table.
TEST(Windows1252, EveryByteBecomesOneCharacter) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::u16string text = DecodeAnsi(all);
  ASSERT_EQ(text.size(), 256u);
  for (std::size_t b = 0; b < 0x80; ++b) EXPECT_EQ(text[b], b);
  for (std::size_t b = 0xA0; b < 0x100; ++b) EXPECT_EQ(text[b], b);
  struct Byte {
    std::size_t byte;
    char16_t ch;
  } table[] = {{0x80, u'\u20AC'}, {0x82, u'\u201A'}, {0x8A, u'\u0160'}, {0x91, u'\u2018'},
               {0x99, u'\u2122'}, {0x9F, u'\u0178'},
               // The five unassigned bytes keep their value.
               {0x81, u'\u0081'}, {0x8D, u'\u008D'}, {0x8F, u'\u008F'}, {0x90, u'\u0090'}, {0x9D, u'\u009D'}};
  // Streaming b.byte names the failing byte in the assertion message.
  for (const Byte& b : table) EXPECT_EQ(text[b.byte], b.ch) << b.byte;
  // A byte-order mark is three ordinary characters.
  EXPECT_EQ(DecodeAnsi("\xEF\xBB\xBF"), u"\u00EF\u00BB\u00BF");
}

TEST(Windows1252, EncodingIsTheExactInverse) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  // Decoding every byte and encoding the result must return the same bytes. U+0080 is refused
  // because byte 0x80 decodes to another character. The "a" cases show that one unmappable unit
  // rejects the whole string.
  EXPECT_EQ(EncodeAnsi(DecodeAnsi(all)), std::optional<std::string>(all));
  for (const char16_t* unmapped : {u"\u0100", u"\u0080", u"a\u4E2D", u"\U0001F600"})
    EXPECT_EQ(EncodeAnsi(unmapped), std::nullopt) << ToUtf8(unmapped);
}

TEST(Utf8, RoundTripsAndNeverThrows) {
  const std::u16string text = u"K\u00F6rvanta \u20AC \U0001F600";
  EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
  // A lone high surrogate becomes EF BF BD, the UTF-8 form of U+FFFD, rather than an exception.
  EXPECT_EQ(ToUtf8(u"a\xD800" u"b"), "a\xEF\xBF\xBD" "b");
  // 0xFF never occurs in UTF-8, so decoding replaces it with U+FFFD.
  EXPECT_EQ(FromUtf8("a\xFF" "b"), u"a\uFFFD" u"b");
}

TEST(ParseInt32, BlanksSignDigitsWithinRangeAndNothingElse) {
  struct Case {
    std::u16string text;
    std::optional<std::int32_t> value;
  } cases[] = {
      {u"0", 0},
      {u"1025", 1025},
      {u"  42", 42},
      {u"+7", 7},
      {u"-5", -5},
      {u"007", 7},
      {u"2147483647", 2147483647},
      {u"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {u"2147483648", std::nullopt},
      {u"99999999999999999999", std::nullopt},
      {u"", std::nullopt},
      {u"  ", std::nullopt},
      {u"-", std::nullopt},
      {u"12 ", std::nullopt},  // a trailing blank is something else
      {u"1a", std::nullopt},
      {u"0x10", std::nullopt},
      {u"+-1", std::nullopt},
      {u"\t1", std::nullopt},
  };
  // Leading spaces pass but a tab does not, only one sign is taken, and anything after the digits
  // refuses the text. Values outside the int32 range, however long the digit string, give
  // std::nullopt.
  for (const Case& c : cases) {
    // SCOPED_TRACE labels each failing case with its input converted to UTF-8.
    SCOPED_TRACE(korvanta::platform::ToUtf8(c.text));
    EXPECT_EQ(korvanta::platform::ParseInt32(c.text), c.value);
  }
}

// The 64-bit reader shares the 32-bit one's rules; only the bounds move.
TEST(ParseInt64, SameRulesWithinTheSigned64BitRange) {
  struct Case {
    std::u16string text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {u"2147483648", 2147483648},
      {u" +2251800887427072", 2251800887427072},
      {u"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {u"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {u"9223372036854775808", std::nullopt},
      {u"-9223372036854775809", std::nullopt},
      {u"18446744073709551616", std::nullopt},  // would wrap an unsigned accumulator to 0
      {u"99999999999999999999999", std::nullopt},
      {u"1 ", std::nullopt},
      {u"", std::nullopt},
      {u"-", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(korvanta::platform::ToUtf8(c.text));
    EXPECT_EQ(korvanta::platform::ParseInt64(c.text), c.value);
  }
}

// The program's own files and headers: digits only, no blank, no sign but the one ParseSignedDigits takes.
TEST(ParseDigits, DigitsOnlyWithinTheLargestValue) {
  // The largest value is an inclusive bound, as the 65535 and 5 cases show.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const struct {
    std::string text;
    std::uint64_t largest;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"0", kMax, 0},
      {"007", kMax, 7},
      {"18446744073709551615", kMax, kMax},
      {"18446744073709551616", kMax, std::nullopt},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"9", 5, std::nullopt},  // a digit above a small limit must not wrap the bound round
      {"5", 5, 5},
      {"", kMax, std::nullopt},
      {" 1", kMax, std::nullopt},
      {"1 ", kMax, std::nullopt},
      {"+1", kMax, std::nullopt},
      {"-1", kMax, std::nullopt},
      {"1a", kMax, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " up to " + std::to_string(c.largest));
    EXPECT_EQ(ParseDigits(c.text, c.largest), c.value);
    // Each case runs through both the narrow and the UTF-16 overload, which must agree.
    EXPECT_EQ(ParseDigits(FromUtf8(c.text), c.largest), c.value);  // the same rule on UTF-16 text
  }
}

TEST(ParseSignedDigits, WhatToStringWritesAndNothingElse) {
  // The signed reader takes exactly what std::to_string writes: an optional minus, no plus and no
  // blank. Both int64 extremes read back, while one past either bound is refused.
  for (const std::int64_t value : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{1700000000000000000},
                                   std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()})
    EXPECT_EQ(ParseSignedDigits(std::to_string(value)), value);
  for (const char* text : {"", "-", "+1", " 1", "--1", "9223372036854775808", "-9223372036854775809"})
    EXPECT_EQ(ParseSignedDigits(text), std::nullopt) << text;
}

TEST(AsciiCase, FoldsOnlyTheLettersAToZ) {
  EXPECT_TRUE(EqualsIgnoreAsciiCase(std::string_view(".KORVANTA-Install"), ".korvanta-install"));
  // A trailing blank makes the lengths differ, so the comparison fails.
  EXPECT_FALSE(EqualsIgnoreAsciiCase(std::string_view(".korvanta-install "), ".korvanta-install"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase(std::string_view("\xc3\x89"), "\xc3\xa9"));  // \u00c9 and \u00e9: not ASCII
  EXPECT_TRUE(EqualsIgnoreAsciiCase(u"HTTP://", u"http://"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase(u"\u00c9", u"\u00e9"));
  // '@', '[', '`' and '{' sit just outside A-Z and a-z, so they catch a bound that is off by one.
  EXPECT_EQ(AsciiLowercase("Maps/MAP1.Pak@[`{"), "maps/map1.pak@[`{");  // the neighbours of A-Z and a-z stay
  EXPECT_EQ(AsciiUpper(u'z'), u'Z');
  EXPECT_EQ(AsciiUpper(u'{'), u'{');
}

TEST(PathDelimiter, BothSlashesAndNothingElse) {
  for (const char c : {'/', '\\'}) EXPECT_TRUE(IsPathDelimiter(c)) << c;
  for (const char c : {':', '.', '|', '\0'}) EXPECT_FALSE(IsPathDelimiter(c)) << c;
  EXPECT_TRUE(IsPathDelimiter(u'\\'));
  EXPECT_FALSE(IsPathDelimiter(u'\u2215'));  // the division slash is a letter of a name
}

TEST(Sha256Hex, SixtyFourLowercaseHexDigits) {
  const std::string digest(64, 'a');
  EXPECT_TRUE(IsSha256Hex(digest));
  EXPECT_TRUE(IsSha256Hex(std::string(32, '0') + std::string(32, 'f')));
  // Every case must fail: a wrong length (63, 65 or empty), uppercase, a non-hex letter or a
  // blank.
  for (const std::string& bad : {digest.substr(1), digest + "a", std::string(64, 'A'), std::string(63, 'a') + "g",
                                 std::string(63, 'a') + " ", std::string()})
    EXPECT_FALSE(IsSha256Hex(bad)) << bad;
}

}  // namespace
