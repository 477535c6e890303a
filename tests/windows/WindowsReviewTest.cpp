// Faults of the Windows installation found in review: each test states what must hold.
#include "FileOps.h"
#include "Install.h"
#include "TestFolder.h"
#include "WinTestSupport.h"
#include "Text.h"
#include "UniqueFd.h"
#include "ZipBuilder.h"
#include "ZipExtractor.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

using namespace korvanta::platform;
namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
std::string Extract(const fs::path& archive, const fs::path& folder) {
  ZipExtractor unzipper;
  unzipper.setBaseDirectory(FromUtf8(folder.string() + "\\"));
  unzipper.setFileName(FromUtf8(archive.string()));
  try {
    unzipper.ExtractFiles(u"*");
  } catch (const EInstallError& e) {
    return e.what();
  }
  return "";
}

// A copy of this program started inside an installation: it recovers the installation (as the
// Updater's start does) and writes what came of it beside the installation.
constexpr wchar_t kSelfRecover[] = L"KORVANTA_REVIEW_SELF_RECOVER";

const bool kSelfRecovering = [] {
  const wchar_t* text = _wgetenv(kSelfRecover);
  if (!text) return false;
  std::wistringstream in(text);
  std::wstring folder, report;
  std::getline(in, folder);
  std::getline(in, report);
  std::string outcome;
  try {
    outcome = RecoverInstallation(fs::path(folder).string()) == RecoveryOutcome::kRolledBack ? "rolled back" : "other";
  } catch (const EInstallError& e) {
    outcome = e.what();
  }
  std::ofstream(fs::path(report), std::ios::binary) << outcome;
  ExitProcess(0);
}();

std::string RunSelfRecover(const fs::path& program, const fs::path& report) {
  const std::wstring job = program.parent_path().wstring() + L"\n" + report.wstring();
  std::wstring commandLine = L"\"" + program.wstring() + L"\"";
  SetEnvironmentVariableW(kSelfRecover, job.c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &startup, &process);
  SetEnvironmentVariableW(kSelfRecover, nullptr);
  if (!started) return "cannot start the copy: error " + std::to_string(GetLastError());
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return Read(report);
}

std::string Field(const std::string& text) { return text + std::string(1, '\0'); }

class WindowsReview : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = korvanta::test::NewTestFolder("korvanta-review");
    ASSERT_FALSE(root_.empty());
    install_ = root_ / "install";
    archive_ = root_ / "Update.zip";
    fs::create_directories(install_);
  }
  void TearDown() override {
    for (const auto& item : fs::recursive_directory_iterator(root_))
      SetFileAttributesW(item.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(root_);
  }
  fs::path root_, install_, archive_;
};

// A file whose mode lacks the owner's write bit is staged read-only (Fchmod); the flush before the
// commit must still be able to make it durable. Every such update must install, not fail.
TEST_F(WindowsReview, AReadOnlyFileIsInstalled) {
  const struct {
    const char* why;
    bool oldReadOnly;  // the installed file carries the read-only attribute
    bool unixEntry;    // the entry carries Unix mode 0444
  } cases[] = {
      {"installed file read-only, entry from a Windows archiver", true, false},
      {"new entry with Unix mode 0444", false, true},
  };
  {
    // Wine run as root lets a read-only file be opened for writing; Windows never does.
    const fs::path probe = root_ / "probe.txt";
    Write(probe, "x");
    ASSERT_TRUE(SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_READONLY));
    const HANDLE writable = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (writable != INVALID_HANDLE_VALUE) {
      CloseHandle(writable);
      GTEST_SKIP() << "this system opens a read-only file for writing: the fault does not show here";
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    for (const auto& item : fs::recursive_directory_iterator(install_))
      SetFileAttributesW(item.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(install_);
    Write(install_ / "version.txt", "0.2");
    if (c.oldReadOnly) {
      Write(install_ / "readme.txt", "old");
      ASSERT_TRUE(SetFileAttributesW((install_ / "readme.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    }
    ZipBuilder builder(archive_.string());
    if (c.unixEntry) builder.File("readme.txt", "new", 0444);
    else builder.File("readme.txt", "new");
    builder.File("version.txt", "0.3").Write();
    EXPECT_EQ(Extract(archive_, install_), "");
    EXPECT_EQ(Read(install_ / "readme.txt"), "new");
    EXPECT_EQ(Read(install_ / "version.txt"), "0.3");
  }
}

// A commit that replaced the program's own file and was then cut short (a kill, a power loss) is
// undone at the next start - by the new program, the one now running from the target. Putting the
// old file back over the running one must work as on POSIX systems (the running file moved aside),
// or the installation is stuck half-new, the recovery failing at every start.
TEST_F(WindowsReview, AnUndoAtTheNextStartPutsTheOldProgramBackOverTheRunningOne) {
  const fs::path program = install_ / "Updater.exe";
  ASSERT_TRUE(CopyFileW((korvanta::test::ProgramFolder() + L"korvanta_install_tests.exe").c_str(), program.c_str(), FALSE));
  const std::string staged = ".Updater.exe.korvanta-abcdef", backup = staged + "-old";
  Write(install_ / backup, "the old program");
  // The journal of that commit, marked for undo: the staged file is gone (renamed onto the target),
  // the old file waits under its backup name.
  const std::string journal = Field("korvanta-install 1") + Field("undo") + Field("T") + Field("") + Field(staged) +
                              Field("Updater.exe") + Field(backup) + Field("1") + Field("E");
  Write(install_ / kInstallFolderName / "journal", journal);

  EXPECT_EQ(RunSelfRecover(program, root_ / "report.txt"), "rolled back");
  EXPECT_TRUE(Read(program) == "the old program") << "Updater.exe is still the running file, not the old one";
  EXPECT_FALSE(fs::exists(install_ / backup));
}

}  // namespace
