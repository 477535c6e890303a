// What the installation's calls on Win32 (FileOps.cpp) share with the moving aside of the running
// program's own file (RunningProgram.cpp).
#pragma once

#include <windows.h>

#include <optional>
#include <string>

namespace korvanta::platform::windows {

// The errno value for a failed call's Win32 error: the POSIX value where the shared code tells the
// case apart (ENOENT, EEXIST, ENOTEMPTY, ...), else a value that keeps the Win32 code, so that
// SystemErrorText gives the system's own text ("The process cannot access the file because it is
// being used by another process.").
int ErrnoOfCall(DWORD error);
// The Win32 code such an errno value keeps, if it keeps one.
std::optional<DWORD> Win32ErrorOf(int errorCode);
// The system's text of a Win32 error, in English where the system has it.
std::string Win32ErrorText(DWORD error);

// Why OpenAt refuses what it opened, by its attributes, reparse tag and the open flags: ELOOP for a
// link (a symbolic link or junction, IsLinkReparsePoint), whatever the flags; ENOTDIR for anything
// but a folder with O_DIRECTORY; EISDIR for a folder opened for writing. 0 when it is taken.
int RefusalToOpen(DWORD attributes, DWORD reparseTag, int flags);
// Why UnlinkAt refuses to remove the name, by its attributes, reparse tag and the flags: ENOTDIR
// for anything but a folder (a link to one included) with AT_REMOVEDIR, EISDIR for a folder
// without. 0 otherwise.
int RefusalToRemove(DWORD attributes, DWORD reparseTag, int flags);

// The full path of an open descriptor of FileOps.h's calls; nothing for an unknown one.
std::optional<std::wstring> DescriptorPath(int fd);

// True when the file is this process's own program file (compared by volume and file index).
bool IsRunningProgram(const BY_HANDLE_FILE_INFORMATION& file);
// Moves the file at `path` into the private folder of the installation at `base`, under a name
// recorded there first; RemoveMovedAside removes it once it can. False with errno.
bool MoveAside(const std::wstring& base, const std::wstring& path);

}  // namespace korvanta::platform::windows
