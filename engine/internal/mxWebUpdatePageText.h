// The information page as plain text, for a dialog that has no HTML view: the bytes decoded as the
// page declares them, then the markup reduced to its readable text.
#pragma once

#include <string>
#include <string_view>

namespace korvanta::engine {

// What every information dialog shows in place of a page that could not be loaded.
inline constexpr char16_t kPageNotLoaded[] = u"The information page could not be loaded.";

// The page's bytes as text: UTF-8 when the Content-Type header, or else a META line within the
// first 1024 bytes, names that charset; the system's code page otherwise (as the component reads
// the page's facts).
std::u16string DecodePageBytes(std::string_view body, std::string_view contentType);

// The text a reader sees: tags removed, the content of HEAD, SCRIPT, STYLE and comments dropped,
// the common entities decoded, runs of blanks and line breaks in the source folded to one blank;
// block elements (paragraphs, headings, list items, table rows, ...) start new lines, BR breaks a
// line, PRE keeps its blanks and breaks. Lines end in "\n"; no blank line leads or trails.
std::u16string PageText(std::u16string_view html);

}  // namespace korvanta::engine
