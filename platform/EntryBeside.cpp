#include "EntryBeside.h"

#include "FileSystem.h"

#include <filesystem>
#include <system_error>

namespace korvanta::platform {

std::u16string EntriesBesideFolder(std::u16string_view updateFile) { return std::u16string(updateFile) + u".entries"; }

bool RemoveEntriesBeside(std::u16string_view updateFile) {
  std::error_code error;
  std::filesystem::remove_all(NativePath(EntriesBesideFolder(updateFile)), error);
  return !error;
}

}  // namespace korvanta::platform
