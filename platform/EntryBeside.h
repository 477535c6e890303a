// An archive entry whose content lies in a file of its own beside the archive rather than in it:
// the incremental update writes a large entry it rebuilt so, and the extractor installs that file
// by a hard link instead of copying its bytes a second time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvanta::platform {

struct EntryBeside {
  std::string name;      // the stored path (UTF-8), as the archive's record would give it
  std::u16string file;   // the file holding the content
  std::uint64_t size = 0;  // the content's size; the file must be exactly this long
  // As the archive's central directory record gives them: what the extractor takes a Unix mode
  // (and a folder or link type) from.
  std::uint16_t madeBy = 0;
  std::uint32_t externalAttributes = 0;
  friend bool operator==(const EntryBeside&, const EntryBeside&) = default;
};

// The folder the entries beside the update file `updateFile` are written to: "<updateFile>.entries".
std::u16string EntriesBesideFolder(std::u16string_view updateFile);
// Removes that folder and the files in it; a symbolic link or anything else under its name is
// removed itself, never followed. True when it is gone (or `updateFile` is empty). Never throws.
bool RemoveEntriesBeside(std::u16string_view updateFile);

}  // namespace korvanta::platform
