// The text conventions the signed release files share (the manifest, the chunk descriptor): one
// record per line, fields separated by one blank, numbers in one spelling, and a signed message
// that binds the page's version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::platform::record_text {

bool HasControlCharacter(std::string_view text);

// Why a version cannot stand in a record (empty, not UTF-8, a control character); nothing when it can.
std::optional<std::string> VersionProblem(std::string_view version);

// A decimal number as the writers write it: digits only, no leading zero, at most `largest`.
std::optional<std::uint64_t> Decimal(std::string_view text, std::uint64_t largest = UINT64_MAX);

// A line's fields: `count` blank-separated ones, the last of which may be the rest of the line.
std::optional<std::vector<std::string_view>> Fields(std::string_view line, std::size_t count, bool restIsOne);

// "<header>\nversion=<version>\n<body>"; nothing when the version holds a line break.
std::optional<std::string> VersionedMessage(std::string_view header, std::string_view version, std::string_view body);

}  // namespace korvanta::platform::record_text
