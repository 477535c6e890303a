// The installation's file-system calls on Win32, with their POSIX meaning (FileOps.h): a table of
// descriptors, each a handle and the full "\\?\" path it was opened by. A name is always one part,
// joined to its folder's path and opened with FILE_FLAG_OPEN_REPARSE_POINT, so no symbolic link or
// junction is followed below a folder opened here.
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

struct Descriptor {
  HANDLE handle = INVALID_HANDLE_VALUE;  // none for a folder whose removal was asked for
  std::wstring path;
  std::wstring base;  // the folder OpenBaseFolder opened, above this one: its private folder's home
  bool folder = false;
  bool written = false;
};

// The open descriptors, and the files written since the last SyncFs by path (kept through renames).
class Table {
 public:
  std::mutex mutex;
  std::map<int, Descriptor> open;
  std::set<std::wstring> dirty;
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

void Fill(const BY_HANDLE_FILE_INFORMATION& info, FileStat& stat) {
  stat = FileStat{};
  stat.st_dev = info.dwVolumeSerialNumber;
  stat.st_ino = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  stat.st_nlink = info.nNumberOfLinks;
  stat.st_size = static_cast<std::int64_t>((std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) stat.st_mode = S_IFLNK | 0777;
  else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) stat.st_mode = S_IFDIR | 0755;
  else stat.st_mode = S_IFREG | ((info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644);
}

// Opens what the path names itself, a reparse point included, only to look at it.
OwnedHandle OpenToLookAt(const std::wstring& path) {
  return OwnedHandle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

std::optional<BY_HANDLE_FILE_INFORMATION> InformationAt(const std::wstring& path) {
  const OwnedHandle handle = OpenToLookAt(path);
  if (!handle.valid()) {
    errno = ErrnoOfCall(GetLastError());
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!InformationOf(handle.value, info)) return std::nullopt;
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

}  // namespace

int RefusalToOpen(DWORD attributes, int flags) {
  // A reparse point is never followed: where POSIX would follow a link, it is refused as one.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return ELOOP;
  const bool isFolder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if ((flags & O_DIRECTORY) && !isFolder) return ENOTDIR;
  if (isFolder && (flags & O_ACCMODE) != O_RDONLY) return EISDIR;
  return 0;
}

int RefusalToRemove(DWORD attributes, int flags) {
  const bool isLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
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
  // Every sharing allowed, as POSIX systems let an open file be renamed or removed; a folder too,
  // so that the undo can remove the folders it made while they are open.
  OwnedHandle handle(CreateFileW(path.c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                 nullptr));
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
  if (const int refusal = RefusalToOpen(info.dwFileAttributes, flags)) return Fail(refusal);
  const bool isFolder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (!isFolder && GetFileType(handle.value) != FILE_TYPE_DISK) return Fail(EINVAL);
  if ((flags & O_TRUNC) && !isFolder && access != O_RDONLY) {
    FILE_END_OF_FILE_INFO end{};
    if (!SetFileInformationByHandle(handle.value, FileEndOfFileInfo, &end, sizeof end))
      return FailWin32(GetLastError());
  }
  Descriptor descriptor;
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
  const auto found = InformationAt(place->second);
  if (!found) return -1;
  Fill(*found, *info);
  return 0;
}

int InstallFileOps::Fstat(int fd, FileStat* info) {
  const std::optional<Descriptor> descriptor = Descriptors().Find(fd);
  if (!descriptor) return -1;
  std::optional<BY_HANDLE_FILE_INFORMATION> found;
  if (descriptor->handle == INVALID_HANDLE_VALUE) {
    found = InformationAt(descriptor->path);
  } else {
    BY_HANDLE_FILE_INFORMATION data{};
    if (InformationOf(descriptor->handle, data)) found = data;
  }
  if (!found) return -1;
  Fill(*found, *info);
  return 0;
}

int InstallFileOps::MkdirAt(int dirFd, const char* name, mode_t) {
  // The folder takes its access rules from its parent; POSIX bits mean nothing here.
  const auto place = NameIn(dirFd, name);
  if (!place) return -1;
  if (!CreateDirectoryW(place->second.c_str(), nullptr)) return FailWin32(GetLastError());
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
  // A reparse point is moved as itself. Written through: the rename is on the disk when the call
  // returns, which the fsync of the folder makes sure of on POSIX systems.
  const bool moved = EvenIfReadOnly(toPath, [&] {
    return MoveFileExW(fromPath.c_str(), toPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  });
  if (!moved) return FailWin32(GetLastError());
  // Open descriptors and the files still to be flushed follow the file, as a POSIX descriptor does.
  Table& table = Descriptors();
  const std::lock_guard<std::mutex> lock(table.mutex);
  const auto renamed = [&](const std::wstring& path) -> std::optional<std::wstring> {
    if (path == fromPath) return toPath;
    if (IsInFolder(path, fromPath)) return toPath + path.substr(fromPath.size());
    return std::nullopt;
  };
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
  if (CreateHardLinkW(target->second.c_str(), source->second.c_str(), nullptr)) return 0;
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
  const std::optional<BY_HANDLE_FILE_INFORMATION> info = InformationAt(path);
  if (!info) return -1;
  const bool isLink = (info->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (const int refusal = RefusalToRemove(info->dwFileAttributes, flags)) return Fail(refusal);
  if (flags & AT_REMOVEDIR) {
    // This process's own handles on the folder would only mark it for removal once they close;
    // the folder must go now, as rmdir removes it, so they are given up (the descriptors stay
    // usable by path, as a POSIX descriptor of a removed folder stays open).
    Table& table = Descriptors();
    {
      const std::lock_guard<std::mutex> lock(table.mutex);
      for (auto& [fd, descriptor] : table.open) {
        if (descriptor.folder && descriptor.path == path && descriptor.handle != INVALID_HANDLE_VALUE) {
          CloseHandle(descriptor.handle);
          descriptor.handle = INVALID_HANDLE_VALUE;
        }
      }
    }
    if (!RemoveDirectoryW(path.c_str())) return FailWin32(GetLastError());
    return 0;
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
  return 0;
}

int InstallFileOps::Fsync(int fd) {
  const std::optional<Descriptor> descriptor = Descriptors().Find(fd);
  if (!descriptor) return -1;
  // A folder has nothing to flush: its renames and removals are written through already.
  if (descriptor->folder) return 0;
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
  // those still open through their handles, the closed ones by the path they have now.
  Table& table = Descriptors();
  std::vector<HANDLE> openFiles;
  std::set<std::wstring> closed;
  {
    const std::lock_guard<std::mutex> lock(table.mutex);
    for (auto& [fd, descriptor] : table.open) {
      if (!descriptor.written || descriptor.handle == INVALID_HANDLE_VALUE) continue;
      HANDLE copy = nullptr;
      if (!DuplicateHandle(GetCurrentProcess(), descriptor.handle, GetCurrentProcess(), &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        return FailWin32(GetLastError());
      openFiles.push_back(copy);
    }
    closed = table.dirty;
  }
  DWORD error = ERROR_SUCCESS;
  for (HANDLE handle : openFiles) {
    if (error == ERROR_SUCCESS && !FlushFileBuffers(handle)) error = GetLastError();
    CloseHandle(handle);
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
  {
    const std::lock_guard<std::mutex> lock(table.mutex);
    for (const std::wstring& path : flushed) table.dirty.erase(path);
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
