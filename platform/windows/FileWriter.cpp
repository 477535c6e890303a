// The update file's writer on Win32. The folder is held open (Folder.cpp), names are joined to its
// path, and nothing is opened through a reparse point. Writes are plain synchronous WriteFile
// calls: the system's lazy writer starts on dirty pages by itself, so there is no write-behind.
#include "FileWriter.h"

#include "Assert.h"
#include "FileSystem.h"
#include "Text.h"
#include "WidePath.h"
#include "WindowsFolder.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace korvanta::platform {

using windows::ErrnoOf;
using windows::InFolder;

namespace {

[[noreturn]] void Fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

[[noreturn]] void FailLast(const std::string& what) { Fail(ErrnoOf(GetLastError()), what); }

FreeSpaceProbe& Probe() {
  static FreeSpaceProbe probe;
  return probe;
}

HANDLE Handle(void* file) { return static_cast<HANDLE>(file); }

// Opens `path` as a file, never through a reparse point; a folder, a link or a device there fails
// (ELOOP for a link, EINVAL for anything else) and is left as it was.
HANDLE OpenRegular(const std::wstring& path, DWORD access, DWORD disposition, const std::string& what) {
  const HANDLE file = CreateFileW(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) FailLast("cannot open " + what);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(file, &info) != 0;
  if (!known || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
      GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    Fail(known && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? ELOOP : EINVAL,
         what + " is not a regular file");
  }
  return file;
}

}  // namespace

FileDestination::FileDestination(std::u16string_view trusted, std::u16string_view below) {
  const std::wstring base = trusted.empty() ? std::wstring(L".") : windows::Win32Path(trusted);
  folder_ = windows::OpenTrustedFolder(base);
  if (!folder_) Fail(errno, "cannot open the folder " + ToUtf8(trusted));

  const std::string path = ToUtf8(below);
  std::vector<std::string> parts = PathParts(path);  // both delimiters, as for the system
  name_ = std::move(parts.back());
  parts.pop_back();
  for (const std::string& part : parts) {
    if (part.empty() || part == ".") continue;
    folder_ = windows::OpenFolderBelow(std::move(folder_), part);
    if (!folder_) Fail(errno, "cannot open the folder " + part + " of " + path);
  }
  if (name_ == ".") name_.clear();
}

bool FileDestination::NameIsLink() const {
  if (name_.empty()) return false;
  const auto data = windows::AttributesOf(folder_.get(), name_);
  return data && (data->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// WritePath::kDirect is taken as kCached here: the one writer that asks for it, the chunk path, has
// no Windows build yet.
FileWriter::FileWriter(FileDestination where, WriteMode mode, WritePath)
    : where_(std::move(where)), mode_(mode), buffer_(new unsigned char[kBufferSize]), file_(INVALID_HANDLE_VALUE) {
  const std::string& name = where_.name();
  if (name.empty()) Fail(EISDIR, "no file name to write");
  if (mode == WriteMode::kResumable) {
    const std::string partial = PartialFileName(name);
    const HANDLE file = OpenRegular(InFolder(where_.folder(), partial), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, partial);
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || !SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_END)) {
      const DWORD error = GetLastError();
      CloseHandle(file);
      Fail(ErrnoOf(error), "cannot open " + partial);
    }
    file_ = file;
    existing_ = static_cast<std::uint64_t>(size.QuadPart);
    temporary_ = partial;
    return;
  }
  if (mode == WriteMode::kInPlace) {
    // Emptied only once it is known to be a regular file: a link's target is never touched.
    const HANDLE file = OpenRegular(InFolder(where_.folder(), name), GENERIC_WRITE, OPEN_ALWAYS, name);
    if (!SetEndOfFile(file)) {
      const DWORD error = GetLastError();
      CloseHandle(file);
      Fail(ErrnoOf(error), "cannot empty " + name);
    }
    file_ = file;
    return;
  }

  DWORD error = ERROR_FILE_EXISTS;
  for (int attempt = 0; attempt < 100 && error == ERROR_FILE_EXISTS; ++attempt) {
    std::string candidate = TemporaryNameFor(name);
    const HANDLE file = CreateFileW(InFolder(where_.folder(), candidate).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      file_ = file;
      temporary_ = std::move(candidate);
      return;
    }
    error = GetLastError();
  }
  Fail(ErrnoOf(error), "cannot create a temporary file beside " + name);
}

void FileWriter::ReadExisting(const std::function<void(const unsigned char*, std::size_t)>& use) const {
  KORVANTA_ASSERT(mode_ == WriteMode::kResumable);  // only a partial file holds earlier bytes
  if (Handle(file_) == INVALID_HANDLE_VALUE) Fail(EBADF, "file is closed");
  std::vector<unsigned char> block(kBufferSize);
  for (std::uint64_t at = 0; at < existing_;) {
    const auto want = static_cast<DWORD>(std::min<std::uint64_t>(block.size(), existing_ - at));
    // A positioned read; on a synchronous handle it moves the file pointer, which is put back below.
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(at);
    position.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD n = 0;
    if (!ReadFile(Handle(file_), block.data(), want, &n, &position)) FailLast("cannot read back " + temporary_);
    if (n == 0) Fail(EIO, "cannot read back " + temporary_);
    use(block.data(), n);
    at += n;
  }
  if (!SetFilePointerEx(Handle(file_), LARGE_INTEGER{}, nullptr, FILE_END)) FailLast("cannot read back " + temporary_);
}

void FileWriter::Restart() {
  if (Handle(file_) == INVALID_HANDLE_VALUE) Fail(EBADF, "file is closed");
  used_ = 0;
  if (!SetFilePointerEx(Handle(file_), LARGE_INTEGER{}, nullptr, FILE_BEGIN) || !SetEndOfFile(Handle(file_)))
    FailLast("cannot empty " + temporary_);
}

void FileWriter::Discard() noexcept {
  if (Handle(file_) != INVALID_HANDLE_VALUE) {
    CloseHandle(Handle(file_));
    file_ = INVALID_HANDLE_VALUE;
  }
  used_ = 0;
  RemoveTemporary();
}

bool FileWriter::IsOpen() const noexcept { return Handle(file_) != INVALID_HANDLE_VALUE; }

void FileWriter::WriteAll(const unsigned char* p, std::size_t left) {
  while (left > 0) {
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    if (!WriteFile(Handle(file_), p, want, &n, nullptr)) FailLast("write failed");
    if (n == 0) Fail(ENOSPC, "write failed");
    p += n;
    left -= n;
  }
}

void FileWriter::Close() {
  if (Handle(file_) == INVALID_HANDLE_VALUE) return;
  const HANDLE file = Handle(file_);
  try {
    Flush();
  } catch (...) {
    file_ = INVALID_HANDLE_VALUE;
    CloseHandle(file);
    throw;
  }
  file_ = INVALID_HANDLE_VALUE;
  if (!CloseHandle(file)) FailLast("close failed");
}

void FileWriter::Commit() {
  if (temporary_.empty()) Fail(EINVAL, "no temporary file to commit");
  try {
    Close();
  } catch (...) {
    RemoveTemporary();
    throw;
  }
  // Replaces a file (or a link itself, never its target) under the name, as rename does.
  if (!MoveFileExW(InFolder(where_.folder(), temporary_).c_str(), InFolder(where_.folder(), where_.name()).c_str(),
                   MOVEFILE_REPLACE_EXISTING)) {
    const DWORD error = GetLastError();
    RemoveTemporary();
    Fail(ErrnoOf(error), "cannot rename the temporary file to " + where_.name());
  }
  temporary_.clear();
}

void FileWriter::RemoveTemporary() noexcept {
  if (temporary_.empty()) return;
  try {
    ::DeleteFileW(InFolder(where_.folder(), temporary_).c_str());
  } catch (...) {
    // Only the path can fail to be made (out of memory); the file stays then.
  }
  temporary_.clear();
}

std::optional<std::uint64_t> FreeSpace(NativeFolder folder) {
  if (const FreeSpaceProbe& probe = Probe()) return probe(folder);
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW((folder->path + L"\\").c_str(), &available, nullptr, nullptr)) return std::nullopt;
  return available.QuadPart;
}

void SetFreeSpaceProbe(FreeSpaceProbe probe) { Probe() = std::move(probe); }

}  // namespace korvanta::platform
