// The process list on a Toolhelp snapshot; termination is TerminateProcess with exit code 0.
#include "Processes.h"

#include "WidePath.h"

#include <windows.h>
#include <tlhelp32.h>

#include <memory>
#include <optional>

namespace korvanta::platform {
namespace {

// How long Terminate waits for an ended process to be gone.
constexpr DWORD kEndingWaitMilliseconds = 5000;

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The executable's full path, where the process lets itself be asked (a protected or another
// user's process may not).
std::optional<std::u16string> ImagePath(DWORD pid) {
  const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return std::nullopt;
  std::wstring path(32768, L'\0');
  DWORD length = static_cast<DWORD>(path.size());
  if (!QueryFullProcessImageNameW(process.get(), 0, path.data(), &length) || length == 0) return std::nullopt;
  path.resize(length);
  return windows::FromWide(path);
}

class ToolhelpProcesses final : public IProcesses {
 public:
  std::vector<ProcessEntry> Snapshot() override {
    std::vector<ProcessEntry> entries;
    HANDLE raw = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (raw == INVALID_HANDLE_VALUE) return entries;
    const UniqueHandle snapshot(raw);
    PROCESSENTRY32W item{};
    item.dwSize = sizeof item;
    for (BOOL more = Process32FirstW(raw, &item); more; more = Process32NextW(raw, &item)) {
      ProcessEntry entry;
      entry.pid = static_cast<int>(item.th32ProcessID);
      // The executable's file name, as the system lists it ("Korvanta.exe").
      entry.names.push_back(windows::FromWide(item.szExeFile));
      if (std::optional<std::u16string> path = ImagePath(item.th32ProcessID)) entry.names.push_back(*path);
      entries.push_back(std::move(entry));
    }
    return entries;
  }

  bool Terminate(int pid) override {
    // 0 is the idle process and negative ids name nothing; never the caller either.
    if (pid <= 0 || static_cast<DWORD>(pid) == GetCurrentProcessId()) return false;
    const UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
    if (!process || TerminateProcess(process.get(), 0) == 0) return false;
    // TerminateProcess only starts the ending, and the client's files stay locked until it is
    // over: replacing them at once would fail with a sharing violation. A process that cannot end
    // (stuck in a driver) must not hang the Updater, so the wait is bounded.
    WaitForSingleObject(process.get(), kEndingWaitMilliseconds);
    return true;
  }
};

}  // namespace

IProcesses& SystemProcesses() {
  static ToolhelpProcesses processes;
  return processes;
}

}  // namespace korvanta::platform
