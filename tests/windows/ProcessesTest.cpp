/*
 * Tests the process service against live processes. A copy of the test child program is started as
 * Korvanta.exe in a scratch folder, found by its id in a snapshot, matched by its listed names and
 * ended, after which the test checks that it is gone and how it exited. The calling process must
 * appear in a snapshot but can never be ended, and neither can an invalid id. Processes() must
 * return the system service until another is installed, and return it again once nullptr is
 * installed.
 */
#include "Processes.h"
#include "WinTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace korvanta::platform;
using korvanta::test::UniqueHandle;

// Returns a copy of the first entry with this id, or nothing when the snapshot lacks it, so
// callers can assert its presence before reading its names.
std::optional<ProcessEntry> Find(const std::vector<ProcessEntry>& entries, int pid) {
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const ProcessEntry& e) { return e.pid == pid; });
  if (it == entries.end()) return std::nullopt;
  return *it;
}

// An entry with no names never matches.
bool AnyNameMatches(const ProcessEntry& entry, std::u16string_view exeFileName) {
  return std::any_of(entry.names.begin(), entry.names.end(),
                     [&](const std::u16string& name) { return ProcessNameMatches(name, exeFileName); });
}

// A copy of the child program named like the client, started in its own folder.
TEST(ToolhelpProcesses, ListsAndEndsAClientByItsExecutableName) {
  korvanta::test::ScratchFolder folder;
  const std::wstring client = folder.path() + L"\\Korvanta.exe";
  // TRUE makes the copy fail if the file already exists.
  ASSERT_TRUE(CopyFileW(korvanta::test::ChildProgram().c_str(), client.c_str(), TRUE));
  std::wstring commandLine = L"\"" + client + L"\" wait";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(CreateProcessW(client.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             folder.path().c_str(), &startup, &started));
  // The process handle is kept after the process ends so its state and exit code can still be
  // queried; the thread handle is not needed.
  const UniqueHandle process(started.hProcess);
  CloseHandle(started.hThread);
  const int pid = static_cast<int>(started.dwProcessId);

  const std::optional<ProcessEntry> entry = Find(SystemProcesses().Snapshot(), pid);
  ASSERT_TRUE(entry);
  // The listed file name, under any case of its letters, and the full path of the executable.
  EXPECT_TRUE(AnyNameMatches(*entry, u"korvanta.EXE"));
  // A different executable name must not match.
  EXPECT_FALSE(AnyNameMatches(*entry, u"korvanta_test_child.exe"));
  EXPECT_TRUE(std::any_of(entry->names.begin(), entry->names.end(), [](const std::u16string& name) {
    return name.find(u'\\') != std::u16string::npos && ProcessNameMatches(name, u"Korvanta.exe");
  })) << "no full path among the names";

  ASSERT_TRUE(SystemProcesses().Terminate(pid));
  // Already gone when Terminate returns: its files may be replaced at once.
  ASSERT_EQ(WaitForSingleObject(process.get(), 0), WAIT_OBJECT_0);
  DWORD exitCode = 1234;
  // The 1234 stays only if no exit code is written.
  ASSERT_TRUE(GetExitCodeProcess(process.get(), &exitCode));
  EXPECT_EQ(exitCode, 0u);
}

TEST(ToolhelpProcesses, ListsTheCallerButNeverEndsItOrANonProcess) {
  const int self = static_cast<int>(GetCurrentProcessId());
  const std::optional<ProcessEntry> entry = Find(SystemProcesses().Snapshot(), self);
  ASSERT_TRUE(entry);
  EXPECT_TRUE(AnyNameMatches(*entry, u"korvanta_windows_tests.exe"));
  // Its own id, zero, a negative id and the negated own id must all be refused.
  for (int pid : {self, 0, -1, -self}) EXPECT_FALSE(SystemProcesses().Terminate(pid)) << pid;
}

TEST(ToolhelpProcesses, TheSystemServiceStandsInUntilAnotherIsInstalled) {
  struct Empty final : IProcesses {
    std::vector<ProcessEntry> Snapshot() override { return {}; }
    bool Terminate(int) override { return false; }
  } fake;
  // With nothing installed, the system service is the one in use.
  EXPECT_EQ(&Processes(), &SystemProcesses());
  InstallProcesses(&fake);
  EXPECT_EQ(&Processes(), &fake);
  InstallProcesses(nullptr);
  EXPECT_EQ(&Processes(), &SystemProcesses());
}

}  // namespace
