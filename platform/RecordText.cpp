/*
 * Checks and splits the text of signed release records. It rejects versions that are empty, not
 * UTF-8 or hold control bytes, reads decimals only in their one canonical spelling through
 * ParseDigits, cuts a line into blank-separated fields, and builds the versioned message that gets
 * signed.
 */
#include "RecordText.h"

#include "Text.h"

#include <utf8.h>

#include <algorithm>

namespace korvanta::platform::record_text {

bool HasControlCharacter(std::string_view text) {
  // The cast to unsigned keeps bytes at or above 0x80, such as UTF-8 lead and continuation bytes,
  // from being read as negative and counted as control characters.
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::optional<std::string> VersionProblem(std::string_view version) {
  if (version.empty()) return "an empty version";
  if (!utf8::is_valid(version.begin(), version.end())) return "a version that is not UTF-8";
  if (HasControlCharacter(version)) return "a version with a control character";
  return std::nullopt;
}

std::optional<std::uint64_t> Decimal(std::string_view text, std::uint64_t largest) {
  // A lone "0" still passes, since it has size 1, while "007" is refused; empty text goes on to
  // ParseDigits.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;  // one spelling for each number
  return ParseDigits(text, largest);
}

std::optional<std::vector<std::string_view>> Fields(std::string_view line, std::size_t count, bool restIsOne) {
  std::vector<std::string_view> fields;
  // Fields("a b c d", 3, true) gives "a", "b", "c d"; with restIsOne false the blank left in "c d"
  // refuses the line. Two blanks in a row yield an empty field.
  while (fields.size() + 1 < count) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    fields.push_back(line.substr(0, blank));
    line.remove_prefix(blank + 1);
  }
  if (!restIsOne && line.find(' ') != std::string_view::npos) return std::nullopt;
  fields.push_back(line);
  return fields;
}

std::optional<std::string> VersionedMessage(std::string_view header, std::string_view version, std::string_view body) {
  // A line break in the version could add lines to the signed message, so it is refused; header
  // and body are taken as given.
  if (version.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::string message(header);
  message += "\nversion=";
  message += version;
  message += '\n';
  message += body;
  return message;
}

}  // namespace korvanta::platform::record_text
