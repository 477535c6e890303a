// What the installation meets on Windows only: files that other programs hold open, the running
// program's own file, reparse points.
#include "Install.h"
#include "TestFolder.h"
#include "Text.h"
#include "UniqueFd.h"
#include "WinTestSupport.h"
#include "WindowsFolder.h"
#include "WindowsInstall.h"
#include "ZipBuilder.h"
#include "ZipExtractor.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace korvanta::platform;
using korvanta::test::UniqueHandle;
namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every file and folder below `dir` with its bytes.
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> items;
  for (const auto& item : fs::recursive_directory_iterator(dir))
    items[fs::relative(item.path(), dir).generic_string()] = item.is_directory() ? "folder" : Read(item.path());
  return items;
}

// The system's own text of a Win32 error, found here independently of the code under test.
std::string SystemText(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD length = FormatMessageW(flags, nullptr, error, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0) length = FormatMessageW(flags, nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer, length);
  LocalFree(buffer);
  // Without its closing full stop: an error box adds its own.
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.'))
    text.pop_back();
  return ToUtf8(std::u16string(text.begin(), text.end()));
}

// Extracts the archive over the folder: the error text, empty when it succeeded.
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

// A copy of this program started on an installation: it extracts the archive over its own folder,
// its own file among the entries, and writes what came of it beside the archive.
constexpr wchar_t kSelfInstall[] = L"KORVANTA_SELF_INSTALL_TEST";

const bool kSelfInstalling = [] {
  const wchar_t* text = _wgetenv(kSelfInstall);
  if (!text) return false;
  std::wistringstream in(text);
  std::wstring archive, folder, report;
  std::getline(in, archive);
  std::getline(in, folder);
  std::getline(in, report);
  std::string outcome = Extract(fs::path(archive), fs::path(folder));
  // What a second extraction's recovery finds while this program still runs.
  UniqueFd base(OpenBaseFolder(fs::path(folder).string()));
  RecoverInstallation(base.get(), SystemFileOps());
  std::ofstream(fs::path(report), std::ios::binary) << outcome;
  ExitProcess(0);
}();

// Runs `program` with the self-installation job and waits for its end; what it reported.
std::string RunSelfInstall(const fs::path& program, const fs::path& archive, const fs::path& report) {
  const std::wstring job = archive.wstring() + L"\n" + program.parent_path().wstring() + L"\n" + report.wstring();
  std::wstring commandLine = L"\"" + program.wstring() + L"\"";
  SetEnvironmentVariableW(kSelfInstall, job.c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &startup, &process);
  SetEnvironmentVariableW(kSelfInstall, nullptr);
  if (!started) return "cannot start the copy: error " + std::to_string(GetLastError());
  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return Read(report);
}

// A copy of this program started inside an installation: it recovers the installation (as the
// Updater's start does) and writes what came of it beside the installation.
constexpr wchar_t kSelfRecover[] = L"KORVANTA_SELF_RECOVER_TEST";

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

// One field of an install journal.
std::string Field(const std::string& text) { return text + std::string(1, '\0'); }

class WindowsInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = korvanta::test::NewTestFolder("korvanta-wininstall");
    ASSERT_FALSE(root_.empty());
    install_ = root_ / "install";
    archive_ = root_ / "Update.zip";
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_, install_, archive_;
};

// A file another program holds open without delete sharing cannot be replaced: the installation
// fails with the system's own words and the old files stay, every one. With delete sharing, some
// Windows versions replace an open file and some do not (Wine does not): wholly one or the other.
TEST_F(WindowsInstall, AFileHeldOpenByAnotherProgramFailsTheWholeInstallation) {
  const struct {
    const char* why;
    DWORD sharing;
    bool mayInstall;
  } cases[] = {
      {"read sharing only", FILE_SHARE_READ, false},
      {"read and write sharing", FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {"every sharing", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(install_);
    Write(install_ / "Korvanta.exe", "old client");
    Write(install_ / "maps/harbour.map", "old map");
    Write(install_ / "version.txt", "0.2");
    Write(install_ / "manual.txt", "old manual");
    const fs::path readOnly = install_ / "manual.txt";
    ASSERT_TRUE(SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
    ZipBuilder(archive_.string())
        .File("manual.txt", "new manual")
        .File("Korvanta.exe", "new client")
        .File("maps/harbour.map", "new map")
        .File("maps/added.map", "added")
        .File("version.txt", "0.3")
        .Write();
    const auto old = Tree(install_);
    std::string message;
    {
      const UniqueHandle held(CreateFileW((install_ / "maps/harbour.map").c_str(), GENERIC_READ, c.sharing, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
      ASSERT_NE(held.get(), INVALID_HANDLE_VALUE);
      message = Extract(archive_, install_);
    }
    if (c.mayInstall && message.empty()) {
      EXPECT_EQ(Read(install_ / "maps/harbour.map"), "new map");
      EXPECT_EQ(Read(install_ / "version.txt"), "0.3");
      EXPECT_EQ(Read(readOnly), "new manual");
      SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_NORMAL);
      continue;
    }
    // Windows reports the held file as a sharing violation or as access denied, by the call.
    EXPECT_TRUE(message == "Cannot install maps/harbour.map: " + SystemText(ERROR_SHARING_VIOLATION) ||
                message == "Cannot install maps/harbour.map: " + SystemText(ERROR_ACCESS_DENIED))
        << message;
    EXPECT_EQ(Tree(install_), old) << "every old file stays, nothing of the update is left";
    EXPECT_TRUE(GetFileAttributesW(readOnly.c_str()) & FILE_ATTRIBUTE_READONLY) << "replaced, then put back whole";
    SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_FALSE(InstallationInterrupted(UniqueFd(OpenBaseFolder(install_.string())).get()));
  }
}

// The errno of a Win32 failure keeps its code, so that the message is the system's; the cases the
// shared code tells apart keep their POSIX values and texts.
TEST(WindowsErrors, SystemErrorTextIsTheSystemsTextOfTheFailure) {
  using windows::ErrnoOfCall;
  EXPECT_EQ(SystemErrorText(ErrnoOfCall(ERROR_SHARING_VIOLATION)), SystemText(ERROR_SHARING_VIOLATION));
  EXPECT_EQ(SystemErrorText(ErrnoOfCall(ERROR_ACCESS_DENIED)), SystemText(ERROR_ACCESS_DENIED));
  EXPECT_EQ(SystemErrorText(ErrnoOfCall(ERROR_DISK_FULL)), SystemText(ERROR_DISK_FULL));
  // The box's "Cannot install <path>: <text>." must not end in two full stops.
  EXPECT_FALSE(SystemErrorText(ErrnoOfCall(ERROR_SHARING_VIOLATION)).ends_with('.'));
  const struct {
    DWORD error;
    int posix;
  } kept[] = {{ERROR_FILE_NOT_FOUND, ENOENT}, {ERROR_PATH_NOT_FOUND, ENOENT}, {ERROR_FILE_EXISTS, EEXIST},
              {ERROR_ALREADY_EXISTS, EEXIST}, {ERROR_DIR_NOT_EMPTY, ENOTEMPTY}, {ERROR_DIRECTORY, ENOTDIR}};
  for (const auto& k : kept) EXPECT_EQ(ErrnoOfCall(k.error), k.posix) << "Win32 error " << k.error;
  // The texts the POSIX build gives, for the failures the tests inject by number.
  EXPECT_EQ(SystemErrorText(EIO), "Input/output error");
  EXPECT_EQ(SystemErrorText(EACCES), "Permission denied");
  EXPECT_EQ(SystemErrorText(ENOSPC), "No space left on device");
}

// The running program's own file is moved aside into the private folder, its new file put in
// place, and the moved file removed by the next start once the program has ended.
TEST_F(WindowsInstall, TheRunningProgramsOwnFileIsMovedAsideAndRemovedAtTheNextStart) {
  const fs::path program = install_ / "Updater.exe";
  fs::create_directories(install_);
  ASSERT_TRUE(CopyFileW((korvanta::test::ProgramFolder() + L"korvanta_install_tests.exe").c_str(), program.c_str(), FALSE));
  const std::string oldProgram = Read(program);
  Write(install_ / "version.txt", "0.2");
  ZipBuilder(archive_.string()).File("Updater.exe", "the new program").File("version.txt", "0.3").Write();

  EXPECT_EQ(RunSelfInstall(program, archive_, root_ / "report.txt"), "");
  EXPECT_EQ(Read(program), "the new program");
  EXPECT_EQ(Read(install_ / "version.txt"), "0.3");
  // Still running at its own second extraction, the moved file stayed, recorded.
  const fs::path aside = install_ / kInstallFolderName;
  EXPECT_EQ(Read(aside / "moved-aside"), "old-1\n");
  EXPECT_EQ(Read(aside / "old-1"), oldProgram);

  // The next start, the program ended: the moved file goes, and the private folder with it.
  EXPECT_EQ(RecoverInstallation(install_.string()), RecoveryOutcome::kNothingToDo);
  EXPECT_EQ(Tree(install_), (std::map<std::string, std::string>{{"Updater.exe", "the new program"}, {"version.txt", "0.3"}}));
}

// An installation that fails after the running program's file was moved puts the old file back.
TEST_F(WindowsInstall, AFailedInstallationPutsTheRunningProgramsFileBack) {
  const fs::path program = install_ / "Updater.exe";
  fs::create_directories(install_);
  ASSERT_TRUE(CopyFileW((korvanta::test::ProgramFolder() + L"korvanta_install_tests.exe").c_str(), program.c_str(), FALSE));
  Write(install_ / "version.txt", "0.2");
  Write(install_ / "zz-held.dat", "held");
  const auto old = Tree(install_);
  // Archive order is commit order: the program's file is replaced before the held file fails.
  ZipBuilder(archive_.string())
      .File("Updater.exe", "the new program")
      .File("version.txt", "0.3")
      .File("zz-held.dat", "new")
      .Write();
  const UniqueHandle held(CreateFileW((install_ / "zz-held.dat").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
  ASSERT_NE(held.get(), INVALID_HANDLE_VALUE);

  const std::string message = RunSelfInstall(program, archive_, root_ / "report.txt");
  EXPECT_EQ(message.rfind("Cannot install zz-held.dat: ", 0), 0u) << message;
  EXPECT_EQ(Tree(install_), old);
}

// No link is followed or removed as the folder it names, by the attributes and reparse tag Windows
// gives (Wine 8 makes neither symbolic links nor junctions, so the decision is checked on them).
// Only name surrogates are links: a file on demand of a synced folder or a deduplicated file is
// the file it stands for, and refusing it would fail every installation there.
TEST(WindowsReparsePoints, OnlyLinksAreRefusedWherePosixRefusesALink) {
  using windows::IsLinkReparsePoint;
  using windows::RefusalToOpen;
  using windows::RefusalToRemove;
  constexpr DWORD kFile = FILE_ATTRIBUTE_ARCHIVE, kFolder = FILE_ATTRIBUTE_DIRECTORY;
  constexpr DWORD kFileReparse = FILE_ATTRIBUTE_REPARSE_POINT, kFolderReparse = FILE_ATTRIBUTE_REPARSE_POINT | kFolder;
  const struct {
    const char* what;
    DWORD attributes, tag;
    int openFolder, openFile, writeFile, removeFolder, removeName;
  } cases[] = {
      {"file", kFile, 0, ENOTDIR, 0, 0, ENOTDIR, 0},
      {"folder", kFolder, 0, 0, 0, EISDIR, 0, EISDIR},
      {"symbolic link to a file", kFileReparse, IO_REPARSE_TAG_SYMLINK, ELOOP, ELOOP, ELOOP, ENOTDIR, 0},
      {"symbolic link to a folder", kFolderReparse, IO_REPARSE_TAG_SYMLINK, ELOOP, ELOOP, ELOOP, ENOTDIR, 0},
      {"junction", kFolderReparse, IO_REPARSE_TAG_MOUNT_POINT, ELOOP, ELOOP, ELOOP, ENOTDIR, 0},
      {"unknown tag, name surrogate", kFileReparse, 0x20000123, ELOOP, ELOOP, ELOOP, ENOTDIR, 0},
      {"file on demand", kFileReparse, IO_REPARSE_TAG_CLOUD_6, ENOTDIR, 0, 0, ENOTDIR, 0},
      {"folder on demand", kFolderReparse, IO_REPARSE_TAG_CLOUD, 0, 0, EISDIR, 0, EISDIR},
      {"deduplicated file", kFileReparse, IO_REPARSE_TAG_DEDUP, ENOTDIR, 0, 0, ENOTDIR, 0},
      {"tag without the attribute", kFile, IO_REPARSE_TAG_SYMLINK, ENOTDIR, 0, 0, ENOTDIR, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(IsLinkReparsePoint(c.attributes, c.tag), c.openFile == ELOOP);
    EXPECT_EQ(RefusalToOpen(c.attributes, c.tag, O_RDONLY | O_DIRECTORY | O_NOFOLLOW), c.openFolder);
    EXPECT_EQ(RefusalToOpen(c.attributes, c.tag, O_RDONLY), c.openFile) << "followed even without O_NOFOLLOW: never";
    EXPECT_EQ(RefusalToOpen(c.attributes, c.tag, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW), c.writeFile);
    EXPECT_EQ(RefusalToRemove(c.attributes, c.tag, AT_REMOVEDIR), c.removeFolder);
    EXPECT_EQ(RefusalToRemove(c.attributes, c.tag, 0), c.removeName) << "a link itself is removed, never its target";
  }
}

// Where the system makes junctions (NTFS), a real one on an entry's folder path is never followed.
TEST_F(WindowsInstall, AJunctionOnAnEntrysPathIsNeverFollowed) {
  const fs::path outside = root_ / "outside", junction = install_ / "linked";
  fs::create_directories(outside);
  fs::create_directories(junction);
  {
    const UniqueHandle folder(CreateFileW(junction.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    ASSERT_NE(folder.get(), INVALID_HANDLE_VALUE);
    // A mount point record: the substitute name, then the print name, each ending with a zero.
    const std::wstring target = L"\\??\\" + outside.wstring(), print = outside.wstring();
    const std::size_t names = (target.size() + 1 + print.size() + 1) * sizeof(wchar_t);
    std::vector<char> record(8 + 8 + names);
    const auto put16 = [&](std::size_t at, std::size_t value) {
      record[at] = static_cast<char>(value & 0xFF);
      record[at + 1] = static_cast<char>((value >> 8) & 0xFF);
    };
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    std::memcpy(record.data(), &tag, sizeof tag);
    put16(4, 8 + names);
    put16(8, 0);
    put16(10, target.size() * sizeof(wchar_t));
    put16(12, (target.size() + 1) * sizeof(wchar_t));
    put16(14, print.size() * sizeof(wchar_t));
    std::memcpy(record.data() + 16, target.c_str(), (target.size() + 1) * sizeof(wchar_t));
    std::memcpy(record.data() + 16 + (target.size() + 1) * sizeof(wchar_t), print.c_str(), (print.size() + 1) * sizeof(wchar_t));
    DWORD returned = 0;
    if (!DeviceIoControl(folder.get(), FSCTL_SET_REPARSE_POINT, record.data(), static_cast<DWORD>(record.size()),
                         nullptr, 0, &returned, nullptr))
      GTEST_SKIP() << "this file system makes no junction (error " << GetLastError() << ")";
  }
  ZipBuilder(archive_.string()).File("linked/evil.txt", "x").File("version.txt", "0.3").Write();
  const std::string message = Extract(archive_, install_);
  EXPECT_EQ(message, "Cannot install linked/evil.txt: " + SystemErrorText(ELOOP));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(install_ / "version.txt"));
}

// A file whose mode lacks the owner's write bit is staged read-only (Fchmod), and Windows opens no
// read-only file for writing: the flush before the commit must still make it durable, and every
// such update install. (Wine run as root opens read-only files for writing: there the flush cannot
// fail, but what is installed is checked all the same.)
TEST_F(WindowsInstall, AReadOnlyFileIsInstalled) {
  const struct {
    const char* why;
    bool oldReadOnly;  // the installed file carries the read-only attribute
    bool unixEntry;    // the entry carries Unix mode 0444
  } cases[] = {
      {"installed file read-only, entry from a Windows archiver", true, false},
      {"new entry with Unix mode 0444", false, true},
  };
  const auto clearAttributes = [&] {
    if (!fs::exists(install_)) return;
    for (const auto& item : fs::recursive_directory_iterator(install_))
      SetFileAttributesW(item.path().c_str(), FILE_ATTRIBUTE_NORMAL);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    clearAttributes();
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
    EXPECT_TRUE(GetFileAttributesW((install_ / "readme.txt").c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(InstallationInterrupted(UniqueFd(OpenBaseFolder(install_.string())).get()));
  }
  clearAttributes();
}

// A commit that replaced the program's own file and was then cut short (a kill, a power loss) is
// undone at the next start - by the new program, the one now running from the target. Putting the
// old file back over the running one must work as on POSIX systems (the running file moved aside),
// or the installation is stuck half-new, the recovery failing at every start.
TEST_F(WindowsInstall, AnUndoAtTheNextStartPutsTheOldProgramBackOverTheRunningOne) {
  const fs::path program = install_ / "Updater.exe";
  fs::create_directories(install_);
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
  // The running file waited in the private folder; the start after, that program ended, removes it.
  EXPECT_EQ(RecoverInstallation(install_.string()), RecoveryOutcome::kNothingToDo);
  EXPECT_EQ(Tree(install_), (std::map<std::string, std::string>{{"Updater.exe", "the old program"}}));
}

}  // namespace
