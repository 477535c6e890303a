// The archive file the extractor reads, opened each system's way.
#pragma once

#include "ZipReader.h"

#include <memory>
#include <string>

namespace korvanta::platform {

// Opens the file at `path` for reading, others allowed to read it too. Raises EArchiveError: the
// file's open error (InOutErrorText: "File not found" also for a folder), "Unhandled Archive Type"
// for anything but a regular file, "Invalid Stream" for an empty one.
std::unique_ptr<ArchiveSource> OpenArchiveFile(const std::u16string& path);

}  // namespace korvanta::platform
