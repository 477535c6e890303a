#include "Text.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>

namespace {

using namespace korvanta::platform;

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
  for (const Byte& b : table) EXPECT_EQ(text[b.byte], b.ch) << b.byte;
  // A byte-order mark is three ordinary characters.
  EXPECT_EQ(DecodeAnsi("\xEF\xBB\xBF"), u"\u00EF\u00BB\u00BF");
}

TEST(Windows1252, EncodingIsTheExactInverse) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(EncodeAnsi(DecodeAnsi(all)), std::optional<std::string>(all));
  for (const char16_t* unmapped : {u"\u0100", u"\u0080", u"a\u4E2D", u"\U0001F600"})
    EXPECT_EQ(EncodeAnsi(unmapped), std::nullopt) << ToUtf8(unmapped);
}

TEST(Utf8, RoundTripsAndNeverThrows) {
  const std::u16string text = u"K\u00F6rvanta \u20AC \U0001F600";
  EXPECT_EQ(FromUtf8(ToUtf8(text)), text);
  EXPECT_EQ(ToUtf8(u"a\xD800" u"b"), "a\xEF\xBF\xBD" "b");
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
  for (const Case& c : cases) {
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

}  // namespace
