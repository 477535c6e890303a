// File-system questions the component asks, on paths given as UTF-16 text.
#pragma once

#include "Folder.h"
#include "Text.h"  // IsPathDelimiter: a folder written ".\\" or "./" names the working folder alike

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta::platform {

// The delimiter appended to a folder path: the native one.
inline constexpr char16_t kPathDelimiter = u'/';


// The native path for a component path: backslashes become slashes, the text becomes UTF-8.
std::filesystem::path NativePath(std::u16string_view path);

// Existence tests; a symbolic link counts as what it points to. Relative paths count from the
// current folder. Never throw.
bool DirectoryExists(std::u16string_view path);
bool FileExists(std::u16string_view path);  // a file that is not a folder

// The system's temporary folder (TMPDIR honoured), ending with the path delimiter; empty when
// it cannot be had.
std::u16string TempPath();

// Deletes a file; the result tells whether it is gone. Never throws.
bool DeleteFile(std::u16string_view path);

// What reading one of the program's own small files found.
enum class ReadOutcome {
  kRead,        // the bytes are the file's
  kMissing,     // nothing under the name
  kNotRegular,  // a folder, a link, a pipe, ...
  kTooLarge,    // larger than the reader takes
  kFailed,      // errno says why
};

// The whole content of the regular file `name` in the open folder, read without following a
// symbolic link (and without blocking on a pipe); nothing when the file is missing, not a regular
// file, larger than `maxBytes` or cannot be read. For the small files the program keeps beside its
// own. (FileOps.h has the POSIX form that tells why, through replaceable calls.)
std::optional<std::string> ReadSmallRegularFile(NativeFolder folder, const char* name, std::size_t maxBytes);

// How far a replacement of a small file went.
enum class Replaced {
  kOld,     // the file under the name is the one before (or none)
  kEither,  // the rename failed: the kernel may have done it all the same
  kNew,     // renamed into place (durable only when ReplaceSmallFile returned true)
};

struct SmallFileOptions {
  unsigned mode = 0600;  // POSIX permission bits; Windows files take their folder's access rules
  // Fsync the file before the rename and the folder after it: the new content survives a power
  // loss once the call returns true.
  bool durable = false;
};

// Replaces `name` in the open folder as a whole: `bytes` are written to `temporaryName` beside it,
// created afresh (a leftover of a killed run, or a link planted there, is removed first, never
// written through), then renamed over the name, so a reader sees the old file or the new one,
// never a part. False with errno on any failure; the temporary file is removed then. `replaced`
// tells how far it went.
// (FileOps.h has the POSIX form through replaceable calls.)
bool ReplaceSmallFile(NativeFolder folder, const char* name, const char* temporaryName, std::string_view bytes,
                      const SmallFileOptions& options, Replaced* replaced = nullptr);

}  // namespace korvanta::platform
