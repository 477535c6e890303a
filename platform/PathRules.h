// The one rule for a relative path that must stay inside the folder it is relative to: the update
// file's client-side name, every archive entry, every file a publisher packs. Stricter local rules
// (no ':' at all in a client-side name, no empty entry) stay explicit at their callers.
#pragma once

#include <string_view>

namespace korvanta::platform {

// True when `path` names something inside (or the folder itself, for an empty path): it does not
// begin with a delimiter, does not begin with a drive ("C:"), and has no ".." part. Both '/' and
// '\' separate parts, as they do for the client's platform.
bool StaysInsideFolder(std::u16string_view path);
bool StaysInsideFolder(std::string_view path);  // UTF-8, the same rule

}  // namespace korvanta::platform
