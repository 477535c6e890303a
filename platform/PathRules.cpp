#include "PathRules.h"

#include "Install.h"
#include "Text.h"

#include <optional>

namespace korvanta::platform {
namespace {

// The parts as installed, or nothing when a part is only dots and blanks.
std::optional<std::vector<std::string>> InstalledParts(std::string_view stored) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= stored.size();) {
    std::size_t end = start;
    while (end < stored.size() && !IsPathDelimiter(stored[end])) ++end;
    std::string_view part = stored.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    while (!part.empty() && (part.back() == '.' || part.back() == ' ')) part.remove_suffix(1);
    if (part.empty()) return std::nullopt;
    parts.emplace_back(part);
  }
  return parts;
}

template <typename Char>
bool StaysInside(std::basic_string_view<Char> path) {
  const auto letter = [](Char c) { return (c >= Char('A') && c <= Char('Z')) || (c >= Char('a') && c <= Char('z')); };
  if (!path.empty() && IsPathDelimiter(path.front())) return false;
  if (path.size() >= 2 && letter(path[0]) && path[1] == Char(':')) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < path.size() && !IsPathDelimiter(path[end])) ++end;
    const auto part = path.substr(start, end - start);
    if (part.size() == 2 && part[0] == Char('.') && part[1] == Char('.')) return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

}  // namespace

bool StaysInsideFolder(std::u16string_view path) { return StaysInside(path); }
bool StaysInsideFolder(std::string_view path) { return StaysInside(path); }

EntryPlace PlaceOfEntry(std::string_view stored) {
  EntryPlace place;
  const auto refuse = [&place](const char* why) {
    place.refusal = why;
    return place;
  };
  if (stored.empty()) return refuse("an empty name");
  if (!StaysInsideFolder(stored)) return refuse("its path begins with a drive or a separator or holds a \"..\" part");
  place.folder = IsPathDelimiter(stored.back());
  std::optional<std::vector<std::string>> parts = InstalledParts(stored);
  if (!parts) return refuse("a part of its path is only dots and blanks");
  if (parts->empty()) return refuse("its path names the installation folder itself");
  if (IsReservedName(parts->front())) return refuse("the updater's private folder is not for archives");
  place.parts = std::move(*parts);
  return place;
}

std::string PlaceKey(const std::vector<std::string>& parts) {
  std::string key;
  for (const std::string& part : parts) {
    if (!key.empty()) key += '/';
    key += AsciiLowercase(part);
  }
  return key;
}

bool IsReservedName(std::string_view part) {
  return EqualsIgnoreAsciiCase(part, std::string_view(kInstallFolderName));
}

}  // namespace korvanta::platform
