// The one rule for a relative path that must stay inside the folder it is relative to: the update
// file's client-side name, every archive entry, every file a publisher packs. Stricter local rules
// (no ':' at all in a client-side name) stay explicit at their callers.
//
// And the one rule for where an archive entry lands in the installation: the extractor installs by
// it, the incremental fetch compares the installed files by it, the publisher refuses names it
// would change. Two copies of it once disagreed, and the two update paths installed different trees.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvanta::platform {

// True when `path` names something inside (or the folder itself, for an empty path): it does not
// begin with a delimiter, does not begin with a drive ("C:"), and has no ".." part. Both '/' and
// '\' separate parts, as they do for the client's platform.
bool StaysInsideFolder(std::u16string_view path);
bool StaysInsideFolder(std::string_view path);  // UTF-8, the same rule

// Where an archive entry's stored path (UTF-8) lands below the installation folder, or why it is
// never installed.
struct EntryPlace {
  std::vector<std::string> parts;  // the folder parts, then the entry's own name; empty when refused
  bool folder = false;             // the stored path ends with a separator
  std::string refusal;             // empty when the entry lands on `parts`
  bool placed() const { return refusal.empty(); }
};

// Both '/' and '\' separate parts; empty and "." parts are dropped; each part loses its trailing
// dots and blanks, as the client's file system drops them ("readme.txt. " is "readme.txt").
// Refused: an empty path, one that does not stay inside (StaysInsideFolder), a part of nothing but
// dots and blanks, the installation folder itself, anything in the updater's private folder, and a
// part Windows refuses as a name, on every system: a device name (CON, PRN, AUX, NUL, COM0-COM9,
// LPT0-LPT9, with any extension, in any letter case), or one holding <>:"|?* or a control
// character. The refusal names the part and says why.
EntryPlace PlaceOfEntry(std::string_view stored);

// The same text for two places that are one file or folder on the client's platform, which ignores
// ASCII letter case: the parts folded to lowercase and joined by '/'.
std::string PlaceKey(const std::vector<std::string>& parts);

// True for the name of the updater's private folder in the installation, in any ASCII letter case.
bool IsReservedName(std::string_view part);

}  // namespace korvanta::platform
