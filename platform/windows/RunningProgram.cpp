// The running program's own file in an installation. Windows lets a running program's file be
// renamed but neither replaced nor removed, so an update of the program itself moves the old file
// into the installation's private folder, and the next start removes it. The moved files are
// listed in the private folder's "moved-aside" record before they are moved: they are found by
// that record, never by the shape of a name.
#include "FileOps.h"

#include "Install.h"
#include "Text.h"
#include "UniqueFd.h"
#include "WidePath.h"
#include "WindowsFolder.h"
#include "WindowsInstall.h"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace korvanta::platform {
namespace windows {
namespace {

constexpr char kRecord[] = "moved-aside";
constexpr char kRecordNew[] = "moved-aside.new";
constexpr char kAsidePrefix[] = "old-";
constexpr std::size_t kMaxRecordBytes = 1 << 20;

struct Identity {
  DWORD volume = 0;
  DWORD high = 0, low = 0;
};

std::optional<Identity> RunningProgramIdentity() {
  static std::once_flag once;
  static std::optional<Identity> identity;
  std::call_once(once, [] {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) return;
    path.resize(length);
    const HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(file, &info))
      identity = Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
    CloseHandle(file);
  });
  return identity;
}

// A name this code gives a moved file: "old-" and digits. Anything else in a record is not ours.
bool IsAsideName(std::string_view name) {
  const std::string_view prefix = kAsidePrefix;
  return name.size() > prefix.size() && name.size() <= prefix.size() + 9 && name.starts_with(prefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::string> ReadRecord(NativeFolder folder) {
  std::vector<std::string> names;
  const std::optional<std::string> bytes = ReadSmallRegularFile(folder, kRecord, kMaxRecordBytes);
  if (!bytes) return names;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes->find('\n', start)) != std::string::npos; start = end + 1) {
    std::string name = bytes->substr(start, end - start);
    if (IsAsideName(name)) names.push_back(std::move(name));
  }
  return names;
}

bool WriteRecord(NativeFolder folder, const std::vector<std::string>& names) {
  if (names.empty()) return RemoveName(folder, kRecord) || errno == ENOENT;
  std::string bytes;
  for (const std::string& name : names) bytes += name + '\n';
  return ReplaceSmallFile(folder, kRecord, kRecordNew, bytes, {.mode = 0600, .durable = true});
}

// The private folder of the installation at `base`, never through a reparse point.
UniqueFolder PrivateFolder(const std::wstring& base) {
  UniqueFolder folder = OpenTrustedFolder(base);
  if (!folder) return folder;
  return OpenFolderBelow(std::move(folder), kInstallFolderName);
}

}  // namespace

bool IsRunningProgram(const BY_HANDLE_FILE_INFORMATION& file) {
  const std::optional<Identity> running = RunningProgramIdentity();
  return running && running->volume == file.dwVolumeSerialNumber && running->high == file.nFileIndexHigh &&
         running->low == file.nFileIndexLow;
}

bool MoveAside(const std::wstring& base, const std::wstring& path) {
  const std::wstring privatePath = base + L'\\' + Wide(FromUtf8(kInstallFolderName));
  if (!CreateDirectoryW(privatePath.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    errno = ErrnoOfCall(GetLastError());
    return false;
  }
  const UniqueFolder folder = PrivateFolder(base);
  if (!folder) return false;
  std::vector<std::string> names = ReadRecord(folder.get());
  std::string name;
  for (unsigned n = 1; name.empty() && n < 1000000; ++n) {
    std::string candidate = kAsidePrefix + std::to_string(n);
    if (std::find(names.begin(), names.end(), candidate) == names.end() && !NameTaken(folder.get(), candidate.c_str()))
      name = std::move(candidate);
  }
  if (name.empty()) {
    errno = EEXIST;
    return false;
  }
  // Recorded first: a kill right after the move leaves a file the next start knows as its own.
  names.push_back(name);
  if (!WriteRecord(folder.get(), names)) return false;
  if (!MoveFileExW(path.c_str(), InFolder(folder.get(), name).c_str(), MOVEFILE_WRITE_THROUGH)) {
    errno = ErrnoOfCall(GetLastError());
    return false;
  }
  return true;
}

}  // namespace windows

void RemoveMovedAside(int baseFd) {
  const std::optional<std::wstring> base = windows::DescriptorPath(baseFd);
  if (!base) return;
  const UniqueFolder folder = windows::PrivateFolder(*base);
  if (!folder) return;
  const std::vector<std::string> names = windows::ReadRecord(folder.get());
  if (names.empty() && !NameTaken(folder.get(), windows::kRecord)) return;
  std::vector<std::string> left;
  for (const std::string& name : names) {
    // Still running (an earlier copy of the program that has not ended yet): the next start.
    if (!RemoveName(folder.get(), name.c_str()) && errno != ENOENT) left.push_back(name);
  }
  windows::WriteRecord(folder.get(), left);
}

}  // namespace korvanta::platform
