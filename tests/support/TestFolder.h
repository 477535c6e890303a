// A new empty folder for one test, on either system.
#pragma once

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

namespace korvanta::test {

// A folder named after `stem` that did not exist before, below `parent` (the temporary folder when
// empty); empty when none could be made.
inline std::filesystem::path NewTestFolder(const std::string& stem, std::filesystem::path parent = {}) {
  if (parent.empty()) parent = std::filesystem::temp_directory_path();
#ifdef _WIN32
  // The process and a count tell this folder from every other test's; a name taken is skipped.
  static unsigned count = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::filesystem::path path =
        parent / (stem + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count));
    if (CreateDirectoryW(path.c_str(), nullptr)) return path;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return {};
#else
  std::string pattern = (parent / (stem + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
#endif
}

}  // namespace korvanta::test
