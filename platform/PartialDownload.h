// What a resumable download keeps beside its partial file (FileWriter's kResumable mode), so that a
// later run can tell whether the bytes it finds may be continued: the address they came from, the
// server's validator for them, the whole file's length and when the record was written. A partial
// file is known as this program's by its record only, never by the shape of its name.
#pragma once

#include "Folder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::platform {

struct PartialRecord {
  std::string url;        // the update file's address, UTF-8
  std::string validator;  // a strong ETag or a Last-Modified value, as the server wrote it; empty: none
  std::int64_t size = 0;  // the whole file's length
  std::int64_t savedAt = 0;  // seconds since 1970 (UTC)
};

// The wall clock in whole seconds since 1970 (UTC), as records keep it.
std::int64_t SecondsSinceEpoch();

// The record of the partial download of `name`, in the same folder.
std::string PartialRecordName(const std::string& name);

// The record of `name`'s partial download in the folder; nothing when there is none, it is not a
// regular file, or it does not read as a record of that name.
std::optional<PartialRecord> ReadPartialRecord(NativeFolder folder, const std::string& name);
// Replaces the record atomically (written beside it, then renamed). Throws std::system_error.
void WritePartialRecord(NativeFolder folder, const std::string& name, const PartialRecord& record);
// Removes `name`'s partial file and its record; errors are swallowed.
void RemovePartialDownload(NativeFolder folder, const std::string& name) noexcept;

// Removes every partial download in the folder whose record names another address than `url`, was
// written more than `maxAgeSeconds` before `now`, or has lost its partial file; returns the names
// of the files whose partial downloads went. Files without a valid record are never touched.
std::vector<std::string> RemoveStalePartialDownloads(NativeFolder folder, std::string_view url, std::int64_t now,
                                                     std::int64_t maxAgeSeconds);

}  // namespace korvanta::platform
