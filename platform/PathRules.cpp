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

// Windows opens a device, not a file, for these names with any extension ("nul.txt") and in any
// letter case; the base name is what comes before the first dot, its trailing blanks dropped.
bool IsDeviceName(std::string_view part) {
  std::string_view base = part.substr(0, part.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (EqualsIgnoreAsciiCase(base, std::string_view(device))) return true;
  if (base.size() < 4) return false;
  const std::string_view stem = base.substr(0, 3), number = base.substr(3);
  if (!EqualsIgnoreAsciiCase(stem, std::string_view("COM")) && !EqualsIgnoreAsciiCase(stem, std::string_view("LPT")))
    return false;
  // One digit 0-9, or the superscripts the system counts as 1, 2 and 3 (UTF-8).
  if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
  return number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Why Windows would refuse `part` as a file or folder name; empty when it takes it.
std::string WindowsRefusal(std::string_view part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto hex = [](unsigned char byte) { return std::string("\\x") + kHex[byte >> 4] + kHex[byte & 0xF]; };
  std::string quoted = "\"";  // control characters shown as \xNN, never written to a log raw
  for (const char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    quoted += byte < 0x20 ? hex(byte) : std::string(1, c);
  }
  quoted += '"';
  if (IsDeviceName(part)) return "its path part " + quoted + " is a device name Windows reserves";
  for (const char c : part) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) return "its path part " + quoted + " holds a control character, which Windows refuses in names";
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
      return "its path part " + quoted + " holds '" + c + "', which Windows refuses in names";
  }
  return {};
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
  // Refused here, on every system, so that an archive installs alike for every player.
  for (const std::string& part : *parts) {
    place.refusal = WindowsRefusal(part);
    if (!place.placed()) return place;
  }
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
