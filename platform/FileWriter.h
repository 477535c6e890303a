// Writing the update file: where it goes is fixed first (a folder reached without following any
// symbolic link), then the file is written there, in place or through a temporary file that takes
// the final name only when the caller says the content is good.
#pragma once

#include "Folder.h"
#ifndef _WIN32
#include "DirectWriter.h"
#include "WriteBehind.h"
#endif

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta::platform {

// The folder that holds a file, and the file's name in it. `trusted` is opened as given: the
// caller chose it. Every folder part of `below` is then opened from it one by one without
// following a symbolic link, so nothing below the trusted folder can lead out of it. Empty and "."
// parts are skipped; the last part is the name (empty when `below` ends with a delimiter).
// Throws std::system_error: ELOOP when a folder part is a symbolic link, otherwise the error of the
// folder that cannot be opened (ENOENT, ENOTDIR, EACCES, ...).
class FileDestination {
 public:
  FileDestination(std::u16string_view trusted, std::u16string_view below);

  NativeFolder folder() const { return folder_.get(); }
  const std::string& name() const { return name_; }
  // True when something under the name is a symbolic link right now.
  bool NameIsLink() const;

 private:
  UniqueFolder folder_;
  std::string name_;
};

enum class WriteMode {
  kInPlace,       // the file under its name is created, or emptied, when the writer is made
  kViaTemporary,  // a fresh temporary file beside the name; the name is touched only by Commit
  // The partial file beside the name (PartialFileName), kept across runs: created when missing,
  // otherwise continued at its end; the name is touched only by Commit, and the partial file is
  // left where it is when the writer goes without Commit or Discard.
  kResumable,
};

// How the bytes reach the disk.
enum class WritePath {
  kCached,  // through the system's cache, its write-back started as they are written
  // Past the cache, from a thread of the writer's own (DirectWriter.h): for one large file this
  // program writes once and does not read back. Where the system or the file system has no such
  // path, through the cache. Not with kResumable.
  kDirect,
};

// The bytes of a file's name kept in the names of its temporary and partial files
// (".<name>.korvanta-download-XXXXXX" stays under NAME_MAX).
inline constexpr std::size_t kNameRoomInTemporaryNames = 200;

// The partial file of a resumable download of `name`, in the same folder.
std::string PartialFileName(const std::string& name);

// A file written with its own buffer, so that many small blocks cost one system call per buffer.
// Nothing is ever written through a symbolic link: a link under the name fails the in-place open,
// and the temporary file is created exclusively.
class FileWriter {
 public:
  // Throws std::system_error when the file cannot be created (a link, a folder, no such folder,
  // anything but a regular file under the name in place).
  FileWriter(FileDestination where, WriteMode mode, WritePath path = WritePath::kCached);
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  // Flushes and closes (errors swallowed: call Close to see them); a temporary file that was never
  // committed is removed.
  ~FileWriter();

  // Throws std::system_error when the data cannot be written (disk full, ...).
  void Write(const unsigned char* data, std::size_t count);
  // Writes out the buffer and closes the file; throws when either fails. Idempotent. A temporary
  // file stays under its temporary name.
  void Close();
  // Closes, then renames the temporary file over the name (replacing a file there, never following
  // a link). Throws std::system_error when that fails; the temporary file is removed then.
  void Commit();

  // The temporary (or partial) file's name in the folder; empty in place or once committed or removed.
  const std::string& TemporaryName() const { return temporary_; }

  // Resumable only. The bytes the partial file held when the writer was made.
  std::uint64_t ExistingBytes() const { return existing_; }
  // Hands the bytes the partial file held when the writer was made to `use`, block by block.
  void ReadExisting(const std::function<void(const unsigned char*, std::size_t)>& use) const;
  // Empties the partial file and writes from its start again.
  void Restart();
  // Closes and removes the partial (or temporary) file; errors are swallowed.
  void Discard() noexcept;

 private:
#ifndef _WIN32
  void Open();  // the constructor's, per mode
#endif
  void Flush();
  void WriteAll(const unsigned char* data, std::size_t count);
  void RemoveTemporary() noexcept;
  bool IsOpen() const noexcept;  // per system; Write and Flush, shared, need it
  // A fresh hidden name beside `name` for the file while it is written, the same on every system.
  static std::string TemporaryNameFor(const std::string& name);

  static constexpr std::size_t kBufferSize = 256 * 1024;
  FileDestination where_;
  WriteMode mode_;
  std::string temporary_;
  std::uint64_t existing_ = 0;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t used_ = 0;
#ifdef _WIN32
  void* file_;  // HANDLE; INVALID_HANDLE_VALUE when closed
#else
  int fd_ = -1;
  WriteBehind writeBehind_;
  std::unique_ptr<DirectWriter> direct_;  // with WritePath::kDirect
#endif
};

// The bytes an unprivileged writer may still put on the file system that holds the open folder;
// nothing when it cannot be told.
std::optional<std::uint64_t> FreeSpace(NativeFolder folder);
// Tests replace the question to pretend a full or a roomy disk; an empty function restores it.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(NativeFolder folder)>;
void SetFreeSpaceProbe(FreeSpaceProbe probe);

}  // namespace korvanta::platform
