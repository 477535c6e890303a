// The Windows form of an open folder (platform/Folder.h), for this folder's implementations.
#pragma once

#include "Folder.h"

#include <windows.h>

#include <string>
#include <vector>

namespace korvanta::platform {

struct WindowsFolder {
  WindowsFolder() = default;
  WindowsFolder(const WindowsFolder&) = delete;
  WindowsFolder& operator=(const WindowsFolder&) = delete;
  ~WindowsFolder();

  // The folder's full path with the "\\?\" prefix, as the system resolved it when it was opened.
  std::wstring path;
  // The handles of the folder and of the folders opened on the way to it. None shares delete
  // access, so while they are held no folder of the path can be renamed or removed, and a name
  // joined to `path` means a file in this very folder.
  std::vector<HANDLE> held;
};

namespace windows {

// The path of `name` (UTF-8) in the folder.
std::wstring InFolder(NativeFolder folder, std::string_view name);
// The errno value closest to a Win32 error code, for the std::system_error the shared code expects.
int ErrnoOf(DWORD error);
// Opens the folder at `path` (links followed: the caller chose it) and keeps its resolved path.
// Empty, with errno set, when it cannot be opened.
UniqueFolder OpenTrustedFolder(const std::wstring& path);
// Opens `part` below the folder without following a reparse point (a symbolic link or junction):
// ELOOP for one, ENOTDIR for a file. Empty, with errno set, when it cannot be opened. The new folder
// keeps the handles of `parent` it needs.
UniqueFolder OpenFolderBelow(UniqueFolder parent, std::string_view part);
// The same folder with its handles duplicated: a second holder with the same guarantees.
UniqueFolder Duplicate(NativeFolder folder);
// True when the attributes and reparse tag make a link: a name surrogate (a symbolic link or a
// junction) names another file and is never followed. Other reparse points (OneDrive's files on
// demand, deduplicated files) are the files they stand for, read through their file system filter.
bool IsLinkReparsePoint(DWORD attributes, DWORD reparseTag);
// The reparse tag of what the handle opened, for IsLinkReparsePoint: 0 without the reparse point
// attribute, and a link's tag when it cannot be read.
DWORD ReparseTagOf(HANDLE handle, DWORD attributes);
// Attributes of what the name is (a link not followed); nothing, with errno set, when it is missing.
std::optional<WIN32_FILE_ATTRIBUTE_DATA> AttributesOf(NativeFolder folder, std::string_view name);

}  // namespace windows
}  // namespace korvanta::platform
