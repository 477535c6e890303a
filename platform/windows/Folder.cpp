// Open folders and the program's own small files on Win32: paths joined to a held folder stand in
// for openat, and FILE_FLAG_OPEN_REPARSE_POINT for O_NOFOLLOW.
#include "WindowsFolder.h"

#include "FileSystem.h"
#include "Text.h"
#include "WidePath.h"

#include <cerrno>
#include <utility>

namespace korvanta::platform {

// Closes every handle in held, which holds the trusted folder's handle and one more for each
// folder OpenFolderBelow opened beneath it. They are opened without FILE_SHARE_DELETE, so while
// this object lives no other opener can get the delete access that renaming or removing any folder
// on that chain needs.
WindowsFolder::~WindowsFolder() {
  for (HANDLE handle : held) CloseHandle(handle);
}

UniqueFolder::UniqueFolder() = default;
UniqueFolder::UniqueFolder(std::unique_ptr<WindowsFolder> folder) : folder_(std::move(folder)) {}
UniqueFolder::UniqueFolder(UniqueFolder&&) noexcept = default;
UniqueFolder& UniqueFolder::operator=(UniqueFolder&&) noexcept = default;
UniqueFolder::~UniqueFolder() = default;
// Hands the WindowsFolder on and leaves this UniqueFolder empty, since a moved-from unique_ptr is
// null.
std::unique_ptr<WindowsFolder> UniqueFolder::release() noexcept { return std::move(folder_); }

namespace windows {
namespace {

// Read and write sharing, never delete: see WindowsFolder::held.
constexpr DWORD kFolderSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

// A handle that is closed when the holder goes unless it was handed on.
struct Handle {
  HANDLE value = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
  // Leaves INVALID_HANDLE_VALUE behind, so the destructor does not close a handle that now belongs
  // to someone else.
  HANDLE release() { return std::exchange(value, INVALID_HANDLE_VALUE); }
};

}  // namespace

// Name-surrogate tags are the ones that redirect to another name, such as symbolic links and
// junctions. A reparse point with any other tag is not counted as a link here.
bool IsLinkReparsePoint(DWORD attributes, DWORD reparseTag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparseTag);
}

// Returns 0 for anything that is not a reparse point. When the tag cannot be read it answers
// IO_REPARSE_TAG_SYMLINK, so IsLinkReparsePoint then treats the entry as a link and
// OpenFolderBelow refuses it.
DWORD ReparseTagOf(HANDLE handle, DWORD attributes) {
  if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return 0;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return IO_REPARSE_TAG_SYMLINK;
  return tag.ReparseTag;
}

// The name is converted from UTF-8 and appended after one backslash, with no normalising. A folder
// path of "\\?\C:\data" and the name "a.txt" give "\\?\C:\data\a.txt".
std::wstring InFolder(NativeFolder folder, std::string_view name) {
  return folder->path + L'\\' + Wide(FromUtf8(name));
}

// Win32 errors not listed here all become EIO. For example, a sharing violation reports EACCES,
// just as a plain denial does.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

// Opened without FILE_FLAG_OPEN_REPARSE_POINT, so links along the trusted path are followed. The
// stored path is the final, resolved one. Every failure sets errno and returns an empty
// UniqueFolder, and the Handle guard closes what was opened.
UniqueFolder OpenTrustedFolder(const std::wstring& path) {
  Handle handle{CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kFolderSharing, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (handle.value == INVALID_HANDLE_VALUE) {
    errno = ErrnoOf(GetLastError());
    return {};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.value, &info)) {
    errno = ErrnoOf(GetLastError());
    return {};
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = ENOTDIR;
    return {};
  }
  // With no buffer, the call returns the size needed including the terminating zero. The second
  // call returns the length without it.
  const DWORD needed = GetFinalPathNameByHandleW(handle.value, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (needed == 0) {
    errno = ErrnoOf(GetLastError());
    return {};
  }
  auto folder = std::make_unique<WindowsFolder>();
  folder->path.resize(needed);
  const DWORD length =
      GetFinalPathNameByHandleW(handle.value, folder->path.data(), needed, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // A length of at least needed means the path grew between the two calls, so the text in the
  // buffer is not complete.
  if (length == 0 || length >= needed) {
    errno = EIO;
    return {};
  }
  folder->path.resize(length);
  // GetFinalPathNameByHandleW gives a root as "\\?\C:\". It is trimmed to "\\?\C:" so that
  // InFolder does not produce a doubled backslash.
  if (!folder->path.empty() && folder->path.back() == L'\\') folder->path.pop_back();  // a drive's root
  folder->held.push_back(handle.release());
  return UniqueFolder(std::move(folder));
}

// Each held handle is duplicated, so the copy keeps the whole chain open on its own. If one
// duplication fails, the handles copied so far are closed when copy is destroyed.
UniqueFolder Duplicate(NativeFolder folder) {
  auto copy = std::make_unique<WindowsFolder>();
  copy->path = folder->path;
  for (HANDLE handle : folder->held) {
    HANDLE duplicate = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &duplicate, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
      errno = ErrnoOf(GetLastError());
      return {};
    }
    copy->held.push_back(duplicate);
  }
  return UniqueFolder(std::move(copy));
}

// Consumes parent. On success the same WindowsFolder is extended: its path becomes the child's and
// the child's handle joins held. On any failure the parent's handles are closed as it goes out of
// scope, errno is set and an empty folder is returned.
UniqueFolder OpenFolderBelow(UniqueFolder parent, std::string_view part) {
  if (part == "..") {
    // The "\\?\" form takes ".." literally: refused rather than resolved.
    errno = EINVAL;
    return {};
  }
  const std::wstring path = InFolder(parent.get(), part);
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, so the attributes and tag checked below are
  // the link's own, not those of its target.
  Handle handle{CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kFolderSharing, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (handle.value == INVALID_HANDLE_VALUE) {
    errno = ErrnoOf(GetLastError());
    return {};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.value, &info)) {
    errno = ErrnoOf(GetLastError());
    return {};
  }
  // A symbolic link or junction is refused with ELOOP before the directory test, because a
  // junction also carries the directory attribute.
  if (IsLinkReparsePoint(info.dwFileAttributes, ReparseTagOf(handle.value, info.dwFileAttributes))) {
    errno = ELOOP;
    return {};
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    errno = ENOTDIR;
    return {};
  }
  std::unique_ptr<WindowsFolder> folder = parent.release();
  folder->path = path;
  folder->held.push_back(handle.release());
  return UniqueFolder(std::move(folder));
}

std::optional<WIN32_FILE_ATTRIBUTE_DATA> AttributesOf(NativeFolder folder, std::string_view name) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // On failure errno is set from the Win32 error, which NameTaken relies on to tell absence apart
  // from other failures.
  if (!GetFileAttributesExW(InFolder(folder, name).c_str(), GetFileExInfoStandard, &data)) {
    errno = ErrnoOf(GetLastError());
    return std::nullopt;
  }
  return data;
}

}  // namespace windows

using windows::AttributesOf;
using windows::ErrnoOf;
using windows::Handle;
using windows::InFolder;

std::optional<std::uint64_t> RegularFileSize(NativeFolder folder, const char* name) {
  const auto data = AttributesOf(folder, name);
  // Directories and reparse points give no size. Otherwise the two halves are combined: a high
  // part of 1 and a low part of 5 give 4294967301.
  if (!data || (data->dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) return std::nullopt;
  return (std::uint64_t{data->nFileSizeHigh} << 32) | data->nFileSizeLow;
}

bool NameTaken(NativeFolder folder, const char* name) {
  // errno is read only when the lookup failed. Any failure other than ENOENT, such as EACCES,
  // counts the name as taken.
  return AttributesOf(folder, name).has_value() || errno != ENOENT;
}

bool RemoveName(NativeFolder folder, const char* name) {
  // DeleteFileW removes a symbolic link itself, never its target.
  if (::DeleteFileW(InFolder(folder, name).c_str())) return true;
  errno = ErrnoOf(GetLastError());
  return false;
}

// Works on a duplicate because OpenFolderBelow consumes its argument, and this way the caller's
// folder stays open and unchanged.
UniqueFolder OpenFolderIn(NativeFolder parent, const char* name) {
  UniqueFolder copy = windows::Duplicate(parent);
  return copy ? windows::OpenFolderBelow(std::move(copy), name) : UniqueFolder();
}

bool MakeFolderIn(NativeFolder parent, const char* name, unsigned) {
  // The folder inherits its access rules from its parent; POSIX bits mean nothing here.
  if (CreateDirectoryW(InFolder(parent, name).c_str(), nullptr)) return true;
  errno = ErrnoOf(GetLastError());
  // Also returns true when something already exists under the name, and errno is then left at
  // EEXIST.
  return errno == EEXIST;
}

// Returns an empty list both for an empty folder and when the search cannot start. The loop stops
// at the first FindNextFileW failure, whether the cause is the end of the listing or an error.
std::vector<std::string> NamesIn(NativeFolder folder) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileExW((folder->path + L"\\*").c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(ToUtf8(windows::FromWide(name)));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

// Refuses reparse points, directories, non-disk files and files larger than maxBytes; for example,
// a 5000-byte file with a limit of 4096 gives nothing. Reads go in chunks of at most 1 GiB, up to
// the size seen at open.
std::optional<std::string> ReadSmallRegularFile(NativeFolder folder, const char* name, std::size_t maxBytes) {
  Handle file{CreateFileW(InFolder(folder, name).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
  if (file.value == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.value, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
      GetFileType(file.value) != FILE_TYPE_DISK)
    return std::nullopt;
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size > maxBytes) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - got, 1u << 30));
    if (!ReadFile(file.value, bytes.data() + got, want, &n, nullptr)) return std::nullopt;
    if (n == 0) break;  // it shrank: what it still held
    got += n;
  }
  bytes.resize(got);
  return bytes;
}

// Writes bytes under temporaryName and then renames that file over name. replaced goes from kOld
// to kEither once the rename is attempted, and to kNew after the rename succeeds. false can still
// come with kNew if the later folder flush fails, in which case the new content is already in
// place.
bool ReplaceSmallFile(NativeFolder folder, const char* name, const char* temporaryName, std::string_view bytes,
                      const SmallFileOptions& options, Replaced* replaced) {
  Replaced scratch = Replaced::kOld;
  Replaced& where = replaced ? *replaced : scratch;
  where = Replaced::kOld;
  const std::wstring target = InFolder(folder, name), temporary = InFolder(folder, temporaryName);
  // A leftover (or a link) under the temporary name goes; a link's target stays.
  if (!::DeleteFileW(temporary.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
    errno = ErrnoOf(GetLastError());
    return false;
  }
  // CREATE_NEW with no sharing fails if another entry appeared under the temporary name after the
  // delete above.
  Handle file{CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (file.value == INVALID_HANDLE_VALUE) {
    errno = ErrnoOf(GetLastError());
    return false;
  }
  DWORD error = ERROR_SUCCESS;
  for (std::size_t done = 0; done < bytes.size() && error == ERROR_SUCCESS;) {
    DWORD n = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(file.value, bytes.data() + done, want, &n, nullptr)) error = GetLastError();
    else if (n == 0) error = ERROR_DISK_FULL;
    done += n;
  }
  if (error == ERROR_SUCCESS && options.durable && !FlushFileBuffers(file.value)) error = GetLastError();
  // A close failure is kept only when nothing failed before it, so the first error is the one
  // reported.
  if (!CloseHandle(file.release()) && error == ERROR_SUCCESS) error = GetLastError();
  if (error == ERROR_SUCCESS) {
    where = Replaced::kEither;
    if (MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      where = Replaced::kNew;
    else
      error = GetLastError();
  }
  if (error == ERROR_SUCCESS && options.durable) {
    // A rename within one volume is written lazily, MOVEFILE_WRITE_THROUGH notwithstanding: the
    // folder is flushed, as a POSIX folder is fsynced. A file system that cannot flush a folder
    // (FAT, a network share) says so, and leaves the rename to the system.
    Handle parent{CreateFileW(folder->path.c_str(), FILE_ADD_FILE | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
    // These three errors mean the file system cannot flush a folder, and they are ignored. Any
    // other error makes the call fail even though the rename has already happened.
    if (parent.value == INVALID_HANDLE_VALUE || !FlushFileBuffers(parent.value)) {
      const DWORD failure = GetLastError();
      if (failure != ERROR_INVALID_FUNCTION && failure != ERROR_NOT_SUPPORTED && failure != ERROR_INVALID_PARAMETER)
        error = failure;
    }
  }
  if (error == ERROR_SUCCESS) return true;
  // Once the rename has succeeded the temporary name no longer exists, so only an unrenamed
  // temporary file is deleted.
  if (where != Replaced::kNew) ::DeleteFileW(temporary.c_str());
  errno = ErrnoOf(error);
  return false;
}

}  // namespace korvanta::platform
