/*
 * Turns a downloaded information page into plain text. DecodePageBytes picks UTF-8 or the ANSI
 * code page from a charset named in the Content-Type or at the page's start. PageText walks the
 * decoded HTML once, dropping comments, tags and hidden elements and decoding character
 * references. It sends characters and breaks to a TextBuilder, which folds whitespace and keeps
 * blank lines single.
 */
#include "mxWebUpdatePageText.h"

#include "Text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace korvanta::engine {

namespace {

char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool IsAsciiAlnum(char16_t c) {
  return (c >= u'0' && c <= u'9') || (LowerAscii(c) >= u'a' && LowerAscii(c) <= u'z');
}

std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// The value after "charset=" in `source` (already lower case), without quotes.
std::string CharsetIn(const std::string& source) {
  // The first "charset=" wins and one opening quote is skipped; the value stops at any character
  // but a letter, digit, '-', '_', '.' or ':', so text/html; charset="utf-8" gives "utf-8".
  const std::size_t key = source.find("charset=");
  if (key == std::string::npos) return {};
  std::size_t at = key + 8;
  if (at < source.size() && (source[at] == '"' || source[at] == '\'')) ++at;
  std::size_t end = at;
  // Each byte goes through unsigned char, so one above 127 widens to a positive value, which is no
  // letter and ends the value.
  while (end < source.size() && (IsAsciiAlnum(static_cast<char16_t>(static_cast<unsigned char>(source[end]))) || source[end] == '-' ||
                                 source[end] == '_' || source[end] == '.' || source[end] == ':'))
    ++end;
  return source.substr(at, end - at);
}

// Elements whose whole content is not shown.
constexpr std::array<std::u16string_view, 5> kHidden = {u"head", u"script", u"style", u"title", u"noscript"};
// Elements that stand on lines of their own.
constexpr std::array<std::u16string_view, 24> kBlocks = {
    u"p",  u"div", u"h1", u"h2", u"h3",    u"h4",      u"h5",      u"h6",     u"ul",    u"ol",  u"li",     u"dl",
    u"dt", u"dd",  u"tr", u"table", u"blockquote", u"pre", u"hr", u"center", u"address", u"body", u"form", u"section"};

bool OneOf(std::u16string_view name, const auto& names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// "&amp;" and friends at `at` (which is '&'): the character and the length taken, or nothing.
bool Entity(std::u16string_view html, std::size_t at, std::u16string& out, std::size_t& length) {
  const std::size_t semicolon = html.find(u';', at);
  // The ';' must lie at most 10 characters after the '&', so a name has at most 9 characters;
  // "&amp;" takes 5.
  if (semicolon == std::u16string_view::npos || semicolon - at > 10) return false;
  const std::u16string_view name = html.substr(at + 1, semicolon - at - 1);
  length = semicolon - at + 1;
  if (!name.empty() && name[0] == u'#') {
    const bool hex = name.size() > 1 && (name[1] == u'x' || name[1] == u'X');
    const std::u16string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    std::uint32_t value = 0;
    for (char16_t c : digits) {
      std::uint32_t digit;
      if (c >= u'0' && c <= u'9')
        digit = c - u'0';
      else if (hex && LowerAscii(c) >= u'a' && LowerAscii(c) <= u'f')
        digit = static_cast<std::uint32_t>(LowerAscii(c) - u'a' + 10);
      else
        return false;
      value = value * (hex ? 16u : 10u) + digit;
      if (value > 0x10FFFF) return false;
    }
    // NUL and surrogate code points become U+FFFD. A value above U+FFFF becomes a surrogate pair:
    // for &#x1F600; the subtraction leaves 0xF600, giving 0xD83D and 0xDE00.
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) {
      out += u'\uFFFD';
    } else if (value > 0xFFFF) {
      value -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (value >> 10));
      out += static_cast<char16_t>(0xDC00 + (value & 0x3FF));
    } else {
      out += static_cast<char16_t>(value);
    }
    return true;
  }
  // Names are matched with their case, so "&AMP;" or any name not listed stays text.
  static constexpr std::pair<std::u16string_view, char16_t> kNamed[] = {
      {u"amp", u'&'}, {u"lt", u'<'}, {u"gt", u'>'}, {u"quot", u'"'}, {u"apos", u'\''}, {u"nbsp", u'\u00A0'},
      {u"copy", u'\u00A9'}, {u"reg", u'\u00AE'}, {u"euro", u'\u20AC'}, {u"mdash", u'\u2014'}, {u"ndash", u'\u2013'}};
  for (const auto& [entity, character] : kNamed) {
    if (name == entity) {
      out += character;
      return true;
    }
  }
  return false;
}

// Builds the text with HTML's whitespace rules. Outside PRE a run of blanks becomes one space,
// written only before the next visible character and never at a line start. Trailing breaks are
// counted, so requests for breaks do not stack.
class TextBuilder {
 public:
  void Character(char16_t c, bool preformatted) {
    if (!preformatted && (c == u' ' || c == u'\t' || c == u'\r' || c == u'\n')) {
      pendingBlank_ = true;
      return;
    }
    if (preformatted && c == u'\r') return;
    if (c == u'\n') {
      LineBreak();
      return;
    }
    if (pendingBlank_ && !AtLineStart()) text_ += u' ';
    pendingBlank_ = false;
    text_ += c;
    pendingBreaks_ = 0;
  }
  void Text(std::u16string_view text, bool preformatted) {
    for (char16_t c : text) Character(c, preformatted);
  }
  // A line break; `paragraph`: a blank line between what came before and what follows.
  void Break(bool paragraph = false) {
    pendingBlank_ = false;
    if (text_.empty()) return;
    // Breaks are topped up to the number wanted, not added: "a" then Break(true) then Break() ends
    // "a\n\n". Nothing is written while the text is still empty.
    const int wanted = paragraph ? 2 : 1;
    while (pendingBreaks_ < wanted) {
      text_ += u'\n';
      ++pendingBreaks_;
    }
  }
  // One more line ends here, whatever came before (BR, and line breaks inside PRE).
  void LineBreak() {
    pendingBlank_ = false;
    if (text_.empty()) return;
    text_ += u'\n';
    ++pendingBreaks_;
  }
  std::u16string Finish() {
    while (!text_.empty() && text_.back() == u'\n') text_.pop_back();
    return text_;
  }

 private:
  bool AtLineStart() const { return text_.empty() || text_.back() == u'\n'; }
  std::u16string text_;
  int pendingBreaks_ = 0;  // line breaks at the end of the text since its last character
  bool pendingBlank_ = false;
};

}  // namespace

std::u16string DecodePageBytes(std::string_view body, std::string_view contentType) {
  // The header's charset wins. The first 1024 bytes of the body, where a META tag would name one,
  // are searched only when the header names none, and any charset but UTF-8 is decoded as ANSI.
  std::string charset = CharsetIn(LowerAscii(contentType));
  if (charset.empty()) charset = CharsetIn(LowerAscii(body.substr(0, 1024)));
  if (charset == "utf-8" || charset == "utf8") return platform::FromUtf8(body);
  return platform::DecodeAnsi(body);
}

std::u16string PageText(std::u16string_view html) {
  TextBuilder out;
  // A depth, so nested PRE elements end with the outermost; a stray closing tag never takes it
  // below 0.
  int preformatted = 0;
  std::size_t at = 0;
  while (at < html.size()) {
    const char16_t c = html[at];
    if (c == u'&') {
      std::u16string character;
      std::size_t length = 0;
      if (Entity(html, at, character, length)) {
        out.Text(character, preformatted > 0);
        at += length;
        continue;
      }
      out.Character(c, preformatted > 0);
      ++at;
      continue;
    }
    if (c != u'<') {
      out.Character(c, preformatted > 0);
      ++at;
      continue;
    }
    if (html.substr(at, 4) == u"<!--") {
      const std::size_t end = html.find(u"-->", at + 4);
      // An unclosed comment hides the rest of the page.
      at = end == std::u16string_view::npos ? html.size() : end + 3;
      continue;
    }
    // A '<' that starts no tag is text.
    const std::size_t nameStart = at + 1 + (at + 1 < html.size() && html[at + 1] == u'/' ? 1 : 0);
    const bool closing = nameStart == at + 2;
    std::size_t nameEnd = nameStart;
    // A tag's name begins with a letter ("<3" is text), or is a declaration or instruction.
    const bool startsName = nameStart < html.size() &&
                            ((LowerAscii(html[nameStart]) >= u'a' && LowerAscii(html[nameStart]) <= u'z') ||
                             (!closing && (html[nameStart] == u'!' || html[nameStart] == u'?')));
    if (startsName)
      while (nameEnd < html.size() && (IsAsciiAlnum(html[nameEnd]) || html[nameEnd] == u'!' || html[nameEnd] == u'?'))
      ++nameEnd;
    if (nameEnd == nameStart) {
      out.Character(c, preformatted > 0);
      ++at;
      continue;
    }
    std::u16string name(html.substr(nameStart, nameEnd - nameStart));
    for (char16_t& n : name) n = LowerAscii(n);
    // The tag's end, past quoted attribute values.
    std::size_t end = nameEnd;
    char16_t quote = 0;
    // A '>' inside a quoted attribute value does not end the tag; a tag that never ends takes the
    // rest of the page.
    while (end < html.size() && (quote || html[end] != u'>')) {
      if (quote && html[end] == quote)
        quote = 0;
      else if (!quote && (html[end] == u'"' || html[end] == u'\''))
        quote = html[end];
      ++end;
    }
    at = end < html.size() ? end + 1 : html.size();

    // Skipped up to the end tag, matched without regard to case; without one, the rest of the page
    // goes. A closing hidden tag on its own is simply dropped.
    if (!closing && OneOf(name, kHidden)) {
      // Everything up to the matching end tag (any case) goes.
      const std::u16string endTag = u"</" + name;
      std::size_t search = at;
      std::size_t found = std::u16string_view::npos;
      while (search < html.size()) {
        const std::size_t lt = html.find(u"</", search);
        if (lt == std::u16string_view::npos) break;
        std::u16string candidate(html.substr(lt, endTag.size()));
        for (char16_t& n : candidate) n = LowerAscii(n);
        if (candidate == endTag) {
          found = lt;
          break;
        }
        search = lt + 2;
      }
      if (found == std::u16string_view::npos) {
        at = html.size();
      } else {
        const std::size_t close = html.find(u'>', found);
        at = close == std::u16string_view::npos ? html.size() : close + 1;
      }
      continue;
    }
    if (name == u"br") {
      out.LineBreak();
    } else if (name == u"pre") {
      out.Break(true);
      preformatted += closing ? (preformatted > 0 ? -1 : 0) : 1;
    } else if (name == u"li" && !closing) {
      out.Break();
      // Written as preformatted, so the space after the bullet goes in at once rather than staying
      // pending, where a following break would drop it.
      out.Text(u"\u2022 ", true);
    } else if (name == u"td" || name == u"th") {
      // A cell's end acts as a blank, so the cells of a row run on one line, separated by single
      // spaces.
      if (closing) out.Character(u' ', false);
    } else if (OneOf(name, kBlocks)) {
      // These five end a line; every other block leaves a blank line around it. An opening LI was
      // handled above, so only its closing tag gets here.
      const bool paragraph = name != u"li" && name != u"tr" && name != u"dt" && name != u"dd" && name != u"div";
      out.Break(paragraph);
    }
  }
  return out.Finish();
}

}  // namespace korvanta::engine
