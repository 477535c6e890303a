// The information page as the Windows dialog shows it: decoded, then reduced to its text.
#include "mxWebUpdatePageText.h"

#include <gtest/gtest.h>

namespace {

using korvanta::engine::DecodePageBytes;
using korvanta::engine::PageText;

// One table row: a label printed only when the row fails, the markup given to PageText, and the
// text it must yield.
struct TextCase {
  const char* what;
  std::u16string html;
  std::u16string text;
};

// Each row isolates one rule of the reduction; all rows run in one loop, so a failing row is named
// by its label and the remaining rows still run.
TEST(PageText, ReducesMarkupToWhatAReaderSees) {
  const TextCase cases[] = {
      {"plain text", u"Hello", u"Hello"},
      {"the page's head and its META lines are not text",
       u"<HTML><HEAD><TITLE>Korvanta update</TITLE><META NAME=\"mxVersion\" CONTENT=\"0.3.0.0\"></HEAD>"
       u"<BODY><P>New map.</P></BODY></HTML>",
       u"New map."},
      {"script, style and comments are dropped, in any case",
       u"a<script>if (1 < 2) x();</SCRIPT>b<Style>p{}</style>c<!-- <p>hidden</p> -->d", u"abcd"},
      {"blanks and source line breaks fold to one blank", u"one \r\n\t  two", u"one two"},
      {"paragraphs and headings are separated by a blank line", u"<h1>Title</h1><p>First</p><p>Second</p>",
       u"Title\n\nFirst\n\nSecond"},
      {"BR breaks a line, two of them leave a blank line", u"a<br>b<BR/><br />c", u"a\nb\n\nc"},
      {"list items are bulleted lines", u"<ul><li>one<li>two</ul>after", u"\u2022 one\n\u2022 two\n\nafter"},
      {"table rows are lines, cells are separated by blanks", u"<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>",
       u"a b\nc"},
      {"PRE keeps its blanks and line breaks", u"<pre>x  y\r\n  z</pre>", u"x  y\n  z"},
      {"entities", u"&lt;a&gt; &amp; &quot;q&quot; &#65;&#x42;&nbsp;&#x1F600;",
       u"<a> & \"q\" AB\u00A0\U0001F600"},
      {"an unknown or broken entity stays as written", u"&bogus; & &#xZZ; &#;", u"&bogus; & &#xZZ; &#;"},
      {"a '>' inside a quoted attribute does not end the tag", u"<a title=\"x > y\" href='>'>link</a>", u"link"},
      {"a '<' that starts no tag is text", u"1 < 2 <3", u"1 < 2 <3"},
      {"an unclosed comment or hidden element hides the rest", u"a<!-- b", u"a"},
      {"no blank line leads or trails", u"<p><p>text<p><br>", u"text"},
      {"doctype and processing instructions are no text", u"<!DOCTYPE html><?xml version=\"1.0\"?>x", u"x"},
  };
  // The label streamed after EXPECT_EQ is printed only on a mismatch, which is how a failure
  // points at its row.
  for (const TextCase& c : cases) EXPECT_EQ(PageText(c.html), c.text) << c.what;
}

// DecodePageBytes takes the raw body and the Content-Type header value and returns UTF-16; the
// checks below pin the order in which a charset is chosen.
TEST(PageText, DecodesAsThePageDeclares) {
  const std::string utf8 = "caf\xC3\xA9";
  // The header names the charset; else a META line near the start does; else the code page.
  EXPECT_EQ(DecodePageBytes(utf8, "text/html; charset=UTF-8"), u"caf\u00E9");
  // The META declaration is found inside the body, and the declaration itself stays in the decoded
  // text, since only the bytes after it differ between charsets.
  EXPECT_EQ(DecodePageBytes("<meta charset=\"utf-8\">" + utf8, "text/html"), u"<meta charset=\"utf-8\">caf\u00E9");
  // With no charset named anywhere, the two UTF-8 bytes 0xC3 0xA9 come out as two characters,
  // U+00C3 and U+00A9, one per byte.
  EXPECT_EQ(DecodePageBytes(utf8, "text/html"), u"caf\u00C3\u00A9");
  // windows-1252 maps 0x80 to the euro sign where Latin-1 would not, so this shows the named code
  // page is really the one used.
  EXPECT_EQ(DecodePageBytes("\x80", "text/html; charset=windows-1252"), u"\u20AC");
  // The header wins over the page.
  EXPECT_EQ(DecodePageBytes("<meta charset=utf-8>\xE9", "text/html; charset=iso-8859-1"),
            u"<meta charset=utf-8>\u00E9");
  // A charset named only after the first 1024 bytes is not looked for.
  EXPECT_EQ(DecodePageBytes(std::string(1024, ' ') + "charset=utf-8 \xC3\xA9", "").substr(1038), u"\u00C3\u00A9");
}

}  // namespace
