// The installation's file-system calls on Win32, with their POSIX meaning (FileOps.h): a table of
// descriptors, each a handle and the full "\\?\" path it was opened by. A name is always one part,
// joined to its folder's path and opened with FILE_FLAG_OPEN_REPARSE_POINT. A folder's descriptor
// holds its own handle and those of every folder above it up to the base, none sharing delete
// access: while it is open no part of its path can be renamed, so the joined path names a file in
// this very folder and no junction planted on the way is ever followed.
#include "FileOps.h"

#include "Install.h"
#include "Text.h"
#include "UniqueFd.h"
#include "WidePath.h"
#include "WindowsFolder.h"
#include "WindowsInstall.h"

#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace korvanta::platform {
namespace windows {
namespace {

// An errno value at or above this one is a Win32 error code the shared code need not tell apart:
// SystemErrorText gives the system's own text for it.
constexpr int kWin32ErrnoBase = 0x10000000;

// A handle closed when the holder goes unless handed on.
struct OwnedHandle {
  HANDLE value = INVALID_HANDLE_VALUE;
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : value(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (valid()) CloseHandle(value);
  }
  bool valid() const { return value != INVALID_HANDLE_VALUE && value != nullptr; }
  HANDLE release() { return std::exchange(value, INVALID_HANDLE_VALUE); }
};

// Read and write sharing, never delete: a held folder cannot be renamed or replaced.
constexpr DWORD kFolderSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kFileSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct Descriptor {
  HANDLE handle = INVALID_HANDLE_VALUE;  // none for a folder whose removal was asked for
  // A folder's: the handles of the folders above it, from the base folder's down to its parent's.
  // Closed with the descriptor.
  std::vector<HANDLE> above;
  std::wstring path;
  std::wstring base;  // the folder OpenBaseFolder opened, above this one: its private folder's home
  bool folder = false;
  bool written = false;
};

// The open descriptors, the files written since the last SyncFs by path (kept through renames),
// and the folders whose entries changed since then.
class Table {
 public:
  std::mutex mutex;
  std::map<int, Descriptor> open;
  std::set<std::wstring> dirty;
  std::set<std::wstring> changedFolders;

  void FolderChanged(const std::wstring& folder) {
    const std::lock_guard<std::mutex> lock(mutex);
    changedFolders.insert(folder);
  }
  int next = 3;

  int Add(Descriptor descriptor) {
    const std::lock_guard<std::mutex> lock(mutex);
    while (open.contains(next) || next < 3) next = next == INT32_MAX ? 3 : next + 1;
    const int fd = next++;
    open.emplace(fd, std::move(descriptor));
    return fd;
  }
  // A copy of the descriptor, or nothing with errno EBADF.
  std::optional<Descriptor> Find(int fd) {
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = open.find(fd);
    if (found == open.end()) {
      errno = EBADF;
      return std::nullopt;
    }
    return found->second;
  }
};

Table& Descriptors() {
  static Table table;
  return table;
}

bool IsInFolder(const std::wstring& path, const std::wstring& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == L'\\';
}

int Fail(int error) {
  errno = error;
  return -1;
}
int FailWin32(DWORD error) { return Fail(ErrnoOfCall(error)); }

// The path of `name` in the folder `dirFd`, and the folder's descriptor; nothing, with errno set,
// for a name that is not one plain part.
std::optional<std::pair<Descriptor, std::wstring>> NameIn(int dirFd, const char* name) {
  std::optional<Descriptor> folder = Descriptors().Find(dirFd);
  if (!folder) return std::nullopt;
  if (!folder->folder) {
    errno = ENOTDIR;
    return std::nullopt;
  }
  // Removed through these calls: nothing is made or found in it any more, as in a removed folder
  // on POSIX systems; its path may name another folder by now.
  if (folder->handle == INVALID_HANDLE_VALUE) {
    errno = ENOENT;
    return std::nullopt;
  }
  const std::string_view part = name;
  if (part.empty()) {
    errno = ENOENT;
    return std::nullopt;
  }
  // One part only, and ".." would be taken literally by the "\\?\" form: refused, never resolved.
  if (part == ".." || part.find_first_of("/\\") != std::string_view::npos) {
    errno = EINVAL;
    return std::nullopt;
  }
  std::wstring path = part == "." ? folder->path : folder->path + L'\\' + Wide(FromUtf8(part));
  return std::make_pair(std::move(*folder), std::move(path));
}

// What a handle is; false with errno.
bool InformationOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION& info) {
  if (GetFileInformationByHandle(handle, &info)) return true;
  errno = ErrnoOfCall(GetLastError());
  return false;
}

void Fill(const BY_HANDLE_FILE_INFORMATION& info, DWORD reparseTag, FileStat& stat) {
  stat = FileStat{};
  stat.st_dev = info.dwVolumeSerialNumber;
  stat.st_ino = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stat.st_nlink = info.nNumberOfLinks;
  stat.st_size = static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  if (IsLinkReparsePoint(info.dwFileAttributes, reparseTag)) stat.st_mode = S_IFLNK | 0777;
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) stat.st_mode = S_IFDIR | 0755;
  else stat.st_mode = S_IFREG | ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644);
}

// Opens what the path names itself, a reparse point included, only to look at it.
OwnedHandle OpenToLookAt(const std::wstring& path) {
  return OwnedHandle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// What the path names, and its reparse tag in `reparseTag` when asked for.
std::optional<BY_HANDLE_FILE_INFORMATION> InformationAt(const std::wstring& path, DWORD* reparseTag = nullptr) {
  const OwnedHandle handle = OpenToLookAt(path);
  if (!handle.valid()) {
    errno = ErrnoOfCall(GetLastError());
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!InformationOf(handle.value, info)) return std::nullopt;
  if (reparseTag) *reparseTag = ReparseTagOf(handle.value, info.dwFileAttributes);
  return info;
}

// Calls `attempt` again once a read-only attribute on `path` is cleared, as POSIX systems let the
// folder's rights decide over a file's replacement or removal; the attribute is put back when the
// second attempt fails too.
template <class Attempt>
bool EvenIfReadOnly(const std::wstring& path, Attempt attempt) {
  if (attempt()) return true;
  const DWORD error = GetLastError();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (error != ERROR_ACCESS_DENIED || attributes == INVALID_FILE_ATTRIBUTES ||
      !(attributes & FILE_ATTRIBUTE_READONLY) || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    SetLastError(error);
    return false;
  }
  if (!SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
    SetLastError(error);
    return false;
  }
  if (attempt()) return true;
  const DWORD again = GetLastError();
  SetFileAttributesW(path.c_str(), attributes);
  SetLastError(again);
  return false;
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// Duplicates of handles, all closed unless released together.
class HeldHandles {
 public:
  HeldHandles() = default;
  HeldHandles(const HeldHandles&) = delete;
  HeldHandles& operator=(const HeldHandles&) = delete;
  ~HeldHandles() {
    for (HANDLE handle : handles_) CloseHandle(handle);
  }
  // False with errno when the system will not duplicate it.
  bool Add(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      errno = ErrnoOfCall(GetLastError());
      return false;
    }
    handles_.push_back(copy);
    return true;
  }
  const std::vector<HANDLE>& handles() const { return handles_; }
  std::vector<HANDLE> Release() { return std::exchange(handles_, {}); }

 private:
  std::vector<HANDLE> handles_;
};

// Flushes a folder's entries: a rename, a removal or a new name in it is on the disk once this
// returns. Windows writes a rename within one volume lazily (MOVEFILE_WRITE_THROUGH only waits for
// the copy of a move across volumes), but NTFS flushes a folder's own metadata through a handle
// open for writing. A file system that cannot flush a folder (FAT, which has no journal, and the
// network file systems) leaves it to the system, as there is no other call for it. 0, or a Win32
// error.
DWORD FlushFolder(const std::wstring& path) {
  OwnedHandle folder(CreateFileW(path.c_str(), FILE_ADD_FILE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.valid()) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ERROR_SUCCESS : error;  // removed since
  }
  if (FlushFileBuffers(folder.value)) return ERROR_SUCCESS;
  const DWORD error = GetLastError();
  switch (error) {
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER:
      return ERROR_SUCCESS;
    default:
      return error;
  }
}

}  // namespace

int RefusalToOpen(DWORD attributes, DWORD reparseTag, int flags) {
  // A link is never followed: where POSIX would follow one, it is refused.
  if (IsLinkReparsePoint(attributes, reparseTag)) return ELOOP;
  const bool isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((flags & O_DIRECTORY) && !isFolder) return ENOTDIR;
  if (isFolder && (flags & O_ACCMODE) != O_RDONLY) return EISDIR;
  return 0;
}

int RefusalToRemove(DWORD attributes, DWORD reparseTag, int flags) {
  const bool isLink = IsLinkReparsePoint(attributes, reparseTag);
  const bool isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // rmdir of a link is ENOTDIR on POSIX systems: a junction is never taken for the folder it names.
  if (flags & AT_REMOVEDIR) return isFolder && !isLink ? 0 : ENOTDIR;
  // A folder goes with AT_REMOVEDIR only; a link to one is a name like any other.
  return isFolder && !isLink ? EISDIR : 0;
}

int ErrnoOfCall(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_TOO_MANY_LINKS:
      return EMLINK;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return kWin32ErrnoBase + static_cast<int>(error & 0xFFFF);
  }
}

std::optional<std::wstring> DescriptorPath(int fd) {
  std::optional<Descriptor> descriptor = Descriptors().Find(fd);
  if (!descriptor) return std::nullopt;
  return std::move(descriptor->path);
}

std::optional<DWORD> Win32ErrorOf(int errorCode) {
  if (errorCode < kWin32ErrnoBase) return std::nullopt;
  return static_cast<DWORD>(errorCode - kWin32ErrnoBase);
}

std::string Win32ErrorText(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  // English where the system has it, as the other messages of the installation are.
  DWORD length = FormatMessageW(flags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0) {
    length = FormatMessageW(flags, nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  if (length == 0) return "Windows error " + std::to_string(error);
  std::wstring text(buffer, length);
  LocalFree(buffer);
  // Without its closing full stop, as the POSIX texts are: an error box adds one of its own.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  return ToUtf8(FromWide(text));
}

}  // namespace windows

using namespace windows;

std::string SystemErrorText(int errorCode) {
  if (const std::optional<DWORD> win32 = Win32ErrorOf(errorCode)) return Win32ErrorText(*win32);
  // The C library's own texts differ from system to system: the POSIX build's, for the same
  // messages on both.
  switch (errorCode) {
    case EPERM: return "Operation not permitted";
    case ENOENT: return "No such file or directory";
    case EINTR: return "Interrupted system call";
    case EIO: return "Input/output error";
    case EBADF: return "Bad file descriptor";
    case ENOMEM: return "Cannot allocate memory";
    case EACCES: return "Permission denied";
    case EBUSY: return "Device or resource busy";
    case EEXIST: return "File exists";
    case EXDEV: return "Invalid cross-device link";
    case ENOTDIR: return "Not a directory";
    case EISDIR: return "Is a directory";
    case EINVAL: return "Invalid argument";
    case EMFILE: return "Too many open files";
    case ENOSPC: return "No space left on device";
    case EROFS: return "Read-only file system";
    case EMLINK: return "Too many links";
    case ENAMETOOLONG: return "File name too long";
    case ENOSYS: return "Function not implemented";
    case ENOTEMPTY: return "Directory not empty";
    case ELOOP: return "Too many levels of symbolic links";
    case EOPNOTSUPP: return "Operation not supported";
    default: return "Unknown error " + std::to_string(errorCode);
  }
}

void CloseDescriptor(int fd) noexcept {
  const int saved = errno;
  SystemFileOps().InstallFileOps::Close(fd);
  errno = saved;
}

int OpenBaseFolder(const std::string& path) {
  // Held without delete sharing: the base folder, and so every folder below it that is open, stays
  // where its path says while the installation works in it.
  UniqueFolder folder = OpenTrustedFolder(Win32Path(FromUtf8(path.empty() ? std::string(".") : path)));
  if (!folder) return -1;
  std::unique_ptr<WindowsFolder> owned = folder.release();
  Descriptor descriptor;
  descriptor.path = owned->path;
  descriptor.base = owned->path;
  descriptor.folder = true;
  descriptor.handle = owned->held.back();
  owned->held.pop_back();  // the rest (none for a trusted folder) closes with `owned`
  return Descriptors().Add(std::move(descriptor));
}

std::vector<std::string> NamesInFolder(int folderFd) {
  std::vector<std::string> names;
  const std::optional<Descriptor> folder = Descriptors().Find(folderFd);
  if (!folder || !folder->folder) return names;
  WIN32_FIND_DATAW found{};
  const HANDLE search =
      FindFirstFileExW((folder->path + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name != L"." && name != L"..") names.push_back(ToUtf8(FromWide(name)));
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

int InstallFileOps::OpenAt(int dirFd, const char* name, int flags, mode_t) {
  const auto place = NameIn(dirFd, name);
  if (!place) return -1;
  const auto& [parent, path] = *place;
  const int access = flags & O_ACCMODE;
  const bool wantFolder = (flags & O_DIRECTORY) != 0;
  DWORD rights = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  if (access == O_RDONLY || access == O_RDWR) rights |= wantFolder ? FILE_LIST_DIRECTORY : GENERIC_READ;
  if (access == O_WRONLY || access == O_RDWR) rights |= (flags & O_APPEND) ? FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES : GENERIC_WRITE;
  const DWORD disposition = (flags & O_CREAT) ? ((flags & O_EXCL) ? CREATE_NEW : OPEN_ALWAYS) : OPEN_EXISTING;
  const auto open = [&](DWORD sharing, DWORD how) {
    return CreateFileW(path.c_str(), rights, sharing, nullptr, how,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  };
  // A file with every sharing allowed, as POSIX systems let an open file be renamed or removed; a
  // folder without delete sharing, so that names joined to its path stay in it.
  OwnedHandle handle(open(wantFolder ? kFolderSharing : kFileSharing, disposition));
  if (!handle.valid()) {
    const DWORD error = GetLastError();
    // A folder opened for writing: what POSIX calls EISDIR.
    if (error == ERROR_ACCESS_DENIED && access != O_RDONLY) {
      const DWORD attributes = GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
          !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return Fail(EISDIR);
    }
    return FailWin32(error);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!InformationOf(handle.value, info)) return -1;
  const DWORD reparseTag = ReparseTagOf(handle.value, info.dwFileAttributes);
  if (const int refusal = RefusalToOpen(info.dwFileAttributes, reparseTag, flags)) return Fail(refusal);
  const bool isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Opened again, and taken only if it is still what was looked at: a folder opened as a file,
  // to be held as a folder is; any other reparse point, so that its file system filter serves
  // its data (a file on demand, a deduplicated file) rather than the bare reparse point.
  const bool otherReparsePoint = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if ((isFolder && !wantFolder) || otherReparsePoint) {
    OwnedHandle again(CreateFileW(path.c_str(), rights, isFolder ? kFolderSharing : kFileSharing, nullptr,
                                  OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS |
                                      (otherReparsePoint ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                                  nullptr));
    if (!again.valid()) return FailWin32(GetLastError());
    BY_HANDLE_FILE_INFORMATION found{};
    if (!InformationOf(again.value, found)) return -1;
    if (!SameFile(info, found)) return Fail(ENOENT);
    CloseHandle(handle.release());
    handle.value = again.release();
  }
  if (!isFolder && GetFileType(handle.value) != FILE_TYPE_DISK) return Fail(EINVAL);
  if ((flags & O_TRUNC) && !isFolder && access != O_RDONLY) {
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(handle.value, FileEndOfFileInfo, &end, sizeof end))
      return FailWin32(GetLastError());
  }
  Descriptor descriptor;
  if (isFolder) {
    // The folders above stay held as long as this one is, whoever closes the parent's descriptor.
    HeldHandles above;
    for (HANDLE held : parent.above)
      if (!above.Add(held)) return -1;
    if (!above.Add(parent.handle)) return -1;
    descriptor.above = above.Release();
  }
  descriptor.path = path;
  descriptor.base = parent.base;
  descriptor.folder = isFolder;
  descriptor.handle = handle.release();
  return Descriptors().Add(std::move(descriptor));
}

int InstallFileOps::FstatAt(int dirFd, const char* name, FileStat* info, int) {
  // Never through a link, whatever the flags: a reparse point is reported as what it is.
  const auto place = NameIn(dirFd, name);
  if (!place) return -1;
  DWORD reparseTag = 0;
  const auto found = InformationAt(place->second, &reparseTag);
  if (!found) return -1;
  Fill(*found, reparseTag, *info);
  return 0;
}

int InstallFileOps::Fstat(int fd, FileStat* info) {
  const std::optional<Descriptor> descriptor = Descriptors().Find(fd);
  if (!descriptor) return -1;
  std::optional<BY_HANDLE_FILE_INFORMATION> found;
  DWORD reparseTag = 0;
  if (descriptor->handle == INVALID_HANDLE_VALUE) {
    found = InformationAt(descriptor->path, &reparseTag);
  } else {
    BY_HANDLE_FILE_INFORMATION data{};
    if (InformationOf(descriptor->handle, data)) found = data;
    if (found) reparseTag = ReparseTagOf(descriptor->handle, data.dwFileAttributes);
  }
  if (!found) return -1;
  Fill(*found, reparseTag, *info);
  return 0;
}

int InstallFileOps::MkdirAt(int dirFd, const char* name, mode_t) {
  // The folder takes its access rules from its parent; POSIX bits mean nothing here.
  const auto place = NameIn(dirFd, name);
  if (!place) return -1;
  if (!CreateDirectoryW(place->second.c_str(), nullptr)) return FailWin32(GetLastError());
  Descriptors().FolderChanged(place->first.path);
  return 0;
}

ssize_t InstallFileOps::Read(int fd, void* data, std::size_t size) {
  const std::optional<Descriptor> descriptor = Descriptors().Find(fd);
  if (!descriptor) return -1;
  if (descriptor->folder) return Fail(EISDIR);
  DWORD got = 0;
  const auto want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(descriptor->handle, data, want, &got, nullptr)) return FailWin32(GetLastError());
  return static_cast<ssize_t>(got);
}

ssize_t InstallFileOps::Write(int fd, const void* data, std::size_t size) {
  Table& table = Descriptors();
  const std::optional<Descriptor> descriptor = table.Find(fd);
  if (!descriptor) return -1;
  if (descriptor->folder) return Fail(EISDIR);
  {
    const std::lock_guard<std::mutex> lock(table.mutex);
    if (auto found = table.open.find(fd); found != table.open.end()) found->second.written = true;
  }
  DWORD done = 0;
  const auto want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!WriteFile(descriptor->handle, data, want, &done, nullptr)) return FailWin32(GetLastError());
  return static_cast<ssize_t>(done);
}

int InstallFileOps::Fchmod(int fd, mode_t mode) {
  // Windows keeps one permission bit of its own: the owner's write bit is the read-only attribute.
  const std::optional<Descriptor> descriptor = Descriptors().Find(fd);
  if (!descriptor) return -1;
  if (descriptor->folder || descriptor->handle == INVALID_HANDLE_VALUE) return Fail(EPERM);
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(descriptor->handle, FileBasicInfo, &basic, sizeof basic))
    return FailWin32(GetLastError());
  const DWORD before = basic.FileAttributes;
  if (mode & 0200) basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  else basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (basic.FileAttributes == before) return 0;
  const bool readOnly = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly && descriptor->written) {
    // A read-only file can no longer be opened for writing, and SyncFs flushes a closed file by
    // opening it so: what this handle wrote is flushed now, through the handle, instead.
    if (!FlushFileBuffers(descriptor->handle)) return FailWin32(GetLastError());
    Table& table = Descriptors();
    const std::lock_guard<std::mutex> lock(table.mutex);
    if (auto found = table.open.find(fd); found != table.open.end()) found->second.written = false;
    table.dirty.erase(descriptor->path);
  }
  // Zero times leave the times as they are.
  basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
  if (!SetFileInformationByHandle(descriptor->handle, FileBasicInfo, &basic, sizeof basic))
    return FailWin32(GetLastError());
  return 0;
}

int InstallFileOps::Close(int fd) {
  Table& table = Descriptors();
  Descriptor descriptor;
  {
    const std::lock_guard<std::mutex> lock(table.mutex);
    const auto found = table.open.find(fd);
    if (found == table.open.end()) return Fail(EBADF);
    descriptor = std::move(found->second);
    table.open.erase(found);
    if (descriptor.written) table.dirty.insert(descriptor.path);
  }
  for (HANDLE held : descriptor.above) CloseHandle(held);
  if (descriptor.handle != INVALID_HANDLE_VALUE && !CloseHandle(descriptor.handle)) return FailWin32(GetLastError());
  return 0;
}

int InstallFileOps::RenameAt(int fromDirFd, const char* from, int toDirFd, const char* to) {
  const auto source = NameIn(fromDirFd, from);
  if (!source) return -1;
  const auto target = NameIn(toDirFd, to);
  if (!target) return -1;
  const std::wstring& fromPath = source->second;
  const std::wstring& toPath = target->second;
  // A reparse point is moved as itself. The rename reaches the disk with the folders' flush
  // (SyncFs, or Fsync of the folder), as on POSIX systems.
  const auto move = [&] {
    return MoveFileExW(fromPath.c_str(), toPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  };
  if (!EvenIfReadOnly(toPath, move)) {
    const DWORD error = GetLastError();
    // The running program's own file is never replaced, but it can be renamed: an undo that puts
    // the old program back over the running new one moves the running file aside first (recorded,
    // so the next start removes it; a kill in between leaves the target missing and its old copy
    // under the backup name, which the recovery puts back then).
    const std::optional<BY_HANDLE_FILE_INFORMATION> running =
        error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? InformationAt(toPath) : std::nullopt;
    if (!running || !IsRunningProgram(*running)) return FailWin32(error);
    if (!MoveAside(target->first.base, toPath)) return -1;
    if (!move()) return FailWin32(GetLastError());
  }
  // Open descriptors and the files still to be flushed follow the file, as a POSIX descriptor does.
  Table& table = Descriptors();
  const std::lock_guard<std::mutex> lock(table.mutex);
  const auto renamed = [&](const std::wstring& path) -> std::optional<std::wstring> {
    if (path == fromPath) return toPath;
    if (IsInFolder(path, fromPath)) return toPath + path.substr(fromPath.size());
    return std::nullopt;
  };
  table.changedFolders.insert(source->first.path);
  table.changedFolders.insert(target->first.path);
  for (auto& [fd, descriptor] : table.open)
    if (auto path = renamed(descriptor.path)) descriptor.path = std::move(*path);
  std::set<std::wstring> dirty;
  for (const std::wstring& path : table.dirty) dirty.insert(renamed(path).value_or(path));
  table.dirty = std::move(dirty);
  return 0;
}

int InstallFileOps::LinkAt(int fromDirFd, const char* from, int toDirFd, const char* to) {
  const auto source = NameIn(fromDirFd, from);
  if (!source) return -1;
  const auto target = NameIn(toDirFd, to);
  if (!target) return -1;
  const std::optional<BY_HANDLE_FILE_INFORMATION> info = InformationAt(source->second);
  if (!info) return -1;
  // The running program's own file can be renamed but not replaced: it is moved aside by a
  // rename instead, which is what the caller does where a link is refused.
  if (IsRunningProgram(*info)) return Fail(EPERM);
  // A read-only file would have to lose its attribute to be replaced while linked, and an undo
  // would bring it back without it: it too is renamed aside, attribute and all.
  if (info->dwFileAttributes & FILE_ATTRIBUTE_READONLY) return Fail(EPERM);
  // A second link would keep a file that another program holds open without delete sharing from
  // being removed again; such a file could not be replaced either, so it fails here, untouched.
  {
    OwnedHandle probe(CreateFileW(source->second.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                  nullptr));
    if (!probe.valid()) {
      const DWORD error = GetLastError();
      if (error == ERROR_SHARING_VIOLATION) return FailWin32(error);
      // Without the right to remove the file the rename cannot move it either: the same failure.
      if (error != ERROR_ACCESS_DENIED) return FailWin32(error);
    }
  }
  if (CreateHardLinkW(target->second.c_str(), source->second.c_str(), nullptr)) {
    // A new name, like a rename's: the next SyncFs flushes its folder.
    Descriptors().FolderChanged(target->first.path);
    return 0;
  }
  const DWORD error = GetLastError();
  switch (error) {
    case ERROR_ACCESS_DENIED: return Fail(EPERM);
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_PARAMETER: return Fail(EOPNOTSUPP);  // FAT and other file systems without links
    default: return FailWin32(error);
  }
}

int InstallFileOps::UnlinkAt(int dirFd, const char* name, int flags) {
  const auto place = NameIn(dirFd, name);
  if (!place) return -1;
  const auto& [parent, path] = *place;
  DWORD reparseTag = 0;
  const std::optional<BY_HANDLE_FILE_INFORMATION> info = InformationAt(path, &reparseTag);
  if (!info) return -1;
  const bool isLink = IsLinkReparsePoint(info->dwFileAttributes, reparseTag);
  if (const int refusal = RefusalToRemove(info->dwFileAttributes, reparseTag, flags)) return Fail(refusal);
  if (flags & AT_REMOVEDIR) {
    // This process's own handles on the folder, its descriptors' and those held above folders
    // below it, deny the delete sharing the removal needs: the folder must go now, as rmdir
    // removes it, so they are given up first. A descriptor of the removed folder stays open, as a
    // POSIX one does, but finds nothing in it any more. Should the removal fail, the handles are
    // taken again, on the same folder only.
    Table& table = Descriptors();
    const std::lock_guard<std::mutex> lock(table.mutex);
    const auto isThisFolder = [&](HANDLE handle) {
      BY_HANDLE_FILE_INFORMATION held{};
      return GetFileInformationByHandle(handle, &held) && SameFile(held, *info);
    };
    std::vector<Descriptor*> owners, holdersAbove;
    for (auto& [fd, descriptor] : table.open) {
      if (!descriptor.folder) continue;
      if (descriptor.handle != INVALID_HANDLE_VALUE && isThisFolder(descriptor.handle)) {
        CloseHandle(std::exchange(descriptor.handle, INVALID_HANDLE_VALUE));
        owners.push_back(&descriptor);
      }
      const auto held = std::find_if(descriptor.above.begin(), descriptor.above.end(), isThisFolder);
      if (held != descriptor.above.end()) {
        CloseHandle(*held);
        descriptor.above.erase(held);
        holdersAbove.push_back(&descriptor);
      }
    }
    if (RemoveDirectoryW(path.c_str())) {
      table.changedFolders.insert(parent.path);
      table.changedFolders.erase(path);
      return 0;
    }
    const DWORD error = GetLastError();
    OwnedHandle again(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE,
                                  kFolderSharing, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (again.valid() && isThisFolder(again.value)) {
      for (Descriptor* owner : owners) {
        HeldHandles copy;
        if (copy.Add(again.value)) owner->handle = copy.Release().front();
      }
      // Where it sat among the folders above no longer matters: they are closed together.
      for (Descriptor* holder : holdersAbove) {
        HeldHandles copy;
        if (copy.Add(again.value)) holder->above.push_back(copy.Release().front());
      }
    }
    return FailWin32(error);
  }
  if (!isLink && IsRunningProgram(*info)) {
    // The running program's own file cannot be removed while it runs: it is moved into the
    // installation's private folder and removed at the next start (RemoveMovedAside).
    if (!MoveAside(parent.base, path)) return -1;
  } else if (!EvenIfReadOnly(path, [&] { return DeleteFileW(path.c_str()) != 0; })) {
    return FailWin32(GetLastError());
  }
  Table& table = Descriptors();
  const std::lock_guard<std::mutex> lock(table.mutex);
  table.dirty.erase(path);
  table.changedFolders.insert(parent.path);
  return 0;
}

int InstallFileOps::Fsync(int fd) {
  const std::optional<Descriptor> descriptor = Descriptors().Find(fd);
  if (!descriptor) return -1;
  if (descriptor->folder) {
    if (const DWORD error = FlushFolder(descriptor->path)) return FailWin32(error);
    Table& table = Descriptors();
    const std::lock_guard<std::mutex> lock(table.mutex);
    table.changedFolders.erase(descriptor->path);
    return 0;
  }
  if (!FlushFileBuffers(descriptor->handle)) {
    const DWORD error = GetLastError();
    // Open for reading only: nothing was written through this handle, and a sync of what others
    // wrote is not this call's to give.
    if (error == ERROR_ACCESS_DENIED && !descriptor->written) return 0;
    return FailWin32(error);
  }
  return 0;
}

int InstallFileOps::SyncFs(int) {
  // Windows has no syncfs: every file written through these calls since the last one is flushed,
  // those still open through their handles, the closed ones by the path they have now; then every
  // folder in which these calls made, renamed or removed a name.
  Table& table = Descriptors();
  HeldHandles openFiles;  // closed however this ends
  std::set<std::wstring> closed, folders;
  {
    const std::lock_guard<std::mutex> lock(table.mutex);
    for (auto& [fd, descriptor] : table.open) {
      if (!descriptor.written || descriptor.handle == INVALID_HANDLE_VALUE) continue;
      if (!openFiles.Add(descriptor.handle)) return -1;
    }
    closed = table.dirty;
    folders = table.changedFolders;
  }
  DWORD error = ERROR_SUCCESS;
  for (HANDLE handle : openFiles.handles()) {
    if (!FlushFileBuffers(handle)) {
      error = GetLastError();
      break;
    }
  }
  std::set<std::wstring> flushed;
  for (const std::wstring& path : closed) {
    if (error != ERROR_SUCCESS) break;
    OwnedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                 nullptr));
    if (!file.valid()) {
      const DWORD failure = GetLastError();
      // Removed since: nothing of it is left to keep.
      if (failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND) {
        flushed.insert(path);
        continue;
      }
      error = failure;
      break;
    }
    if (!FlushFileBuffers(file.value)) {
      error = GetLastError();
      break;
    }
    flushed.insert(path);
  }
  // The files' data first, then the names that make them the installed ones.
  std::set<std::wstring> flushedFolders;
  for (const std::wstring& path : folders) {
    if (error != ERROR_SUCCESS) break;
    error = FlushFolder(path);
    if (error == ERROR_SUCCESS) flushedFolders.insert(path);
  }
  {
    const std::lock_guard<std::mutex> lock(table.mutex);
    for (const std::wstring& path : flushed) table.dirty.erase(path);
    for (const std::wstring& path : flushedFolders) table.changedFolders.erase(path);
  }
  if (error != ERROR_SUCCESS) return FailWin32(error);
  return 0;
}

int InstallFileOps::FstatVfs(int fd, FileSystemSpace* info) {
  const std::optional<Descriptor> descriptor = Descriptors().Find(fd);
  if (!descriptor) return -1;
  const std::wstring folder = descriptor->folder ? descriptor->path + L'\\' : descriptor->path;
  ULARGE_INTEGER available{}, total{};
  if (!GetDiskFreeSpaceExW(folder.c_str(), &available, &total, nullptr)) return FailWin32(GetLastError());
  // The cluster: what a file's size is rounded up to on the disk.
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, clusters = 0;
  unsigned long long cluster = 4096;
  if (GetDiskFreeSpaceW(folder.c_str(), &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters) &&
      sectorsPerCluster && bytesPerSector)
    cluster = static_cast<unsigned long long>(sectorsPerCluster) * bytesPerSector;
  *info = FileSystemSpace{};
  info->f_frsize = info->f_bsize = cluster;
  info->f_bavail = available.QuadPart / cluster;
  info->f_blocks = total.QuadPart / cluster;
  return 0;
}

}  // namespace korvanta::platform
