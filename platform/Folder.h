// An open folder as the shared code passes it around, and the few calls on names inside it that the
// shared code makes. A POSIX folder is a descriptor (openat and friends work below it); a Windows
// folder is the handles of it and of every folder above it that was opened on the way, held without
// delete sharing so that none of them can be renamed away while the path built from them is used.
#pragma once

#ifndef _WIN32
#include "UniqueFd.h"
#endif

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvanta::platform {

#ifdef _WIN32
struct WindowsFolder;  // platform/windows/Folder.h
using NativeFolder = const WindowsFolder*;
// Owner of an open folder; empty when none.
class UniqueFolder {
 public:
  UniqueFolder();
  explicit UniqueFolder(std::unique_ptr<WindowsFolder> folder);
  UniqueFolder(UniqueFolder&&) noexcept;
  UniqueFolder& operator=(UniqueFolder&&) noexcept;
  ~UniqueFolder();
  NativeFolder get() const noexcept { return folder_.get(); }
  explicit operator bool() const noexcept { return folder_ != nullptr; }
  std::unique_ptr<WindowsFolder> release() noexcept;

 private:
  std::unique_ptr<WindowsFolder> folder_;
};
#else
using NativeFolder = int;
using UniqueFolder = UniqueFd;
#endif

// The length of the regular file `name` in the folder, never through a link; nothing when it is
// missing or anything else.
std::optional<std::uint64_t> RegularFileSize(NativeFolder folder, const char* name);
// True when something is under the name (a link not followed), or when that cannot be told.
bool NameTaken(NativeFolder folder, const char* name);
// Removes the file under the name (a link itself, never its target); false with errno otherwise.
bool RemoveName(NativeFolder folder, const char* name);
// Opens the folder `name` inside `parent` without following a symbolic link; empty, with errno set,
// when it cannot.
UniqueFolder OpenFolderIn(NativeFolder parent, const char* name);
// Makes the folder `name` inside `parent` (POSIX permission bits `mode`); true when it was made or
// something is there already (errno EEXIST), false with errno otherwise.
bool MakeFolderIn(NativeFolder parent, const char* name, unsigned mode);
// The names in the folder ("." and ".." left out); empty when it cannot be listed.
std::vector<std::string> NamesIn(NativeFolder folder);

}  // namespace korvanta::platform
