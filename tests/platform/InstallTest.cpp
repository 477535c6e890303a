// The installation's promise under faults: whatever file-system call fails, and wherever the
// process stops dead, the installation ends byte-identical to the old one or to the new one, with
// the right message, once the next start has run the recovery.
//
// A process is stopped dead in a child: on POSIX systems a fork that raises SIGKILL, on Windows
// this program started again with the job in its environment, which ends itself with
// TerminateProcess at the chosen call.
#include "Install.h"
#include "LogCapture.h"
#include "TestFolder.h"
#include "Text.h"
#include "UniqueFd.h"
#include "ZipBuilder.h"
#include "ZipExtractor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <vector>
#include <string>
#include <utility>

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
#ifndef _WIN32
  ::chmod(path.c_str(), 0644);
#endif
}

using Snapshot = std::map<std::string, std::string>;  // path -> "folder" or "<mode> <bytes>"

Snapshot Take(const fs::path& dir) {
  Snapshot items;
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    std::string name = fs::relative(item.path(), dir).generic_string();
#ifdef _WIN32
    // Windows keeps one permission bit, the read-only attribute: the modes the installation gives.
    const DWORD attributes = GetFileAttributesW(item.path().c_str());
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) items[name] = "special";
    else if (attributes & FILE_ATTRIBUTE_DIRECTORY) items[name] = "folder";
    else items[name] = std::string((attributes & FILE_ATTRIBUTE_READONLY) ? "292 " : "420 ") + Read(item.path());
#else
    struct stat info {};
    ::lstat(item.path().c_str(), &info);
    if (S_ISDIR(info.st_mode)) items[name] = "folder";
    else if (!S_ISREG(info.st_mode)) items[name] = "special";  // a pipe is never read
    else items[name] = std::to_string(info.st_mode & 07777) + " " + Read(item.path());
#endif
  }
  return items;
}

// The identity an installation records of a folder, as the journal writes it.
std::pair<std::string, std::string> IdentityOf(const fs::path& folder) {
  UniqueFd parent(OpenBaseFolder(folder.parent_path().string()));
  FileStat info{};
  SystemFileOps().FstatAt(parent.get(), folder.filename().string().c_str(), &info, AT_SYMLINK_NOFOLLOW);
  return {std::to_string(info.st_dev), std::to_string(info.st_ino)};
}

#ifdef _WIN32
constexpr UINT kStoppedDead = 0xDEAD;  // the exit code of a child that ended itself at its call
#endif

// Ends this process at once, as a kill or a power loss would: nothing more reaches the disk.
[[noreturn]] void StopDead() {
#ifdef _WIN32
  TerminateProcess(GetCurrentProcess(), kStoppedDead);
#else
  ::raise(SIGKILL);
#endif
  std::abort();
}

// Counts every call and, at call number `at`, fails it with `error` or stops the process dead.
// Syncs are counted but do not wait for the disk: a process that stops dead loses nothing that the
// page cache holds, so waiting would only make the many runs slow.
class FaultyOps : public InstallFileOps {
 public:
  long at = 0;  // 0: never
  int error = 0;
  bool kill = false;
  std::set<long> alsoFail;  // further calls failing with `error`
  long killAt = 0;          // a later call that stops the process dead
  long calls = 0;
  // Where the phases meet, noted on a run without faults.
  long firstSync = 0, journalRename = 0, secondSync = 0;
  // The numbers of the calls that open or rename to a name, in order.
  std::map<std::string, std::vector<long>> opens, renamesTo;

  int OpenAt(int d, const char* n, int f, mode_t m) override {
    opens[n].push_back(calls + 1);
    return Hit() ? -1 : InstallFileOps::OpenAt(d, n, f, m);
  }
  int FstatAt(int d, const char* n, FileStat* i, int f) override {
    return Hit() ? -1 : InstallFileOps::FstatAt(d, n, i, f);
  }
  int Fstat(int fd, FileStat* i) override { return Hit() ? -1 : InstallFileOps::Fstat(fd, i); }
  int MkdirAt(int d, const char* n, mode_t m) override { return Hit() ? -1 : InstallFileOps::MkdirAt(d, n, m); }
  ssize_t Read(int fd, void* p, std::size_t s) override { return Hit() ? -1 : InstallFileOps::Read(fd, p, s); }
  ssize_t Write(int fd, const void* p, std::size_t s) override { return Hit() ? -1 : InstallFileOps::Write(fd, p, s); }
  int Fchmod(int fd, mode_t m) override { return Hit() ? -1 : InstallFileOps::Fchmod(fd, m); }
  int Close(int fd) override {
    if (Hit()) {
      InstallFileOps::Close(fd);  // a failed close still releases the descriptor
      return -1;
    }
    return InstallFileOps::Close(fd);
  }
  int RenameAt(int fd, const char* f, int td, const char* t) override {
    if (std::string(t) == "journal" && !journalRename) journalRename = calls + 1;
    renamesTo[t].push_back(calls + 1);
    return Hit() ? -1 : InstallFileOps::RenameAt(fd, f, td, t);
  }
  int LinkAt(int fd, const char* f, int td, const char* t) override {
    return Hit() ? -1 : InstallFileOps::LinkAt(fd, f, td, t);
  }
  int UnlinkAt(int d, const char* n, int f) override { return Hit() ? -1 : InstallFileOps::UnlinkAt(d, n, f); }
  int Fsync(int) override { return Hit() ? -1 : 0; }
  int SyncFs(int) override {
    (firstSync ? secondSync : firstSync) = calls + 1;
    return Hit() ? -1 : 0;
  }
  int FstatVfs(int fd, FileSystemSpace* i) override { return Hit() ? -1 : InstallFileOps::FstatVfs(fd, i); }

 private:
  bool Hit() {
    ++calls;
    if (calls == killAt) StopDead();
    if (calls != at && !alsoFail.contains(calls)) return false;
    if (kill) StopDead();
    errno = error;
    return true;
  }
};

// The entry some fixtures hold beside the archive, as the incremental update writes a large one.
constexpr char kBesideEntry[] = "assets/big.pak";
const std::string& BesideContent() {
  static const std::string content(150000, 'B');
  return content;
}
fs::path BesideFile(const fs::path& root) { return root / "Update.zip.entries" / "0"; }

// One installation of the fixture's archive (and its entry beside, when it has one) below `root`
// with these file-system calls: the error text, empty when it succeeded.
std::string RunExtraction(const fs::path& root, FaultyOps& ops) {
  ZipExtractor unzipper;
  unzipper.setBaseDirectory(FromUtf8((root / "install").string() + "/"));
  unzipper.setFileOps(&ops);
  unzipper.setFileName(FromUtf8((root / "Update.zip").string()));
  if (fs::exists(BesideFile(root)))
    unzipper.setEntriesBeside({{kBesideEntry, FromUtf8(BesideFile(root).string()), BesideContent().size(),
                                (3 << 8) | 20, std::uint32_t{0100644} << 16}});
  try {
    unzipper.ExtractFiles(u"*");
  } catch (const EInstallError& e) {
    return e.what();
  }
  return "";
}

// What a child process does: an installation, or the recovery of one, with these faults.
struct ChildJob {
  bool recover = false;
  long at = 0;
  int error = 0;
  bool kill = false;
  long killAt = 0;
  std::set<long> alsoFail;
};

// Stopped dead at call `at` of an installation, or of a recovery.
ChildJob StoppedAt(long at, bool recover = false) {
  ChildJob job;
  job.recover = recover;
  job.at = at;
  job.kill = true;
  return job;
}

ChildJob JobOf(const FaultyOps& ops) { return {false, ops.at, ops.error, ops.kill, ops.killAt, ops.alsoFail}; }

void DoJob(const fs::path& root, const ChildJob& job) {
  FaultyOps ops;
  ops.at = job.at;
  ops.error = job.error;
  ops.kill = job.kill;
  ops.killAt = job.killAt;
  ops.alsoFail = job.alsoFail;
  if (job.recover) {
    try {
      RecoverInstallation((root / "install").string(), ops);
    } catch (const EInstallError&) {
    }
  } else {
    RunExtraction(root, ops);
  }
}

#ifdef _WIN32
// The job of a child, in its environment: the fixture's folder on the first line, then the fields.
constexpr wchar_t kChildJob[] = L"KORVANTA_INSTALL_TEST_JOB";

// A child does its job before the tests' main() and ends.
const bool kChild = [] {
  const wchar_t* text = _wgetenv(kChildJob);
  if (!text) return false;
  std::wistringstream in(text);
  std::wstring root;
  std::getline(in, root);
  ChildJob job;
  long failing = 0, more = 0;
  in >> job.recover >> job.at >> job.error >> job.kill >> job.killAt >> more;
  while (more-- > 0 && in >> failing) job.alsoFail.insert(failing);
  DoJob(fs::path(root), job);
  ExitProcess(0);
}();

// Runs the job in a child process: true when the child was stopped dead at its call.
bool RunInChild(const fs::path& root, const ChildJob& job) {
  std::wostringstream text;
  text << root.wstring() << L"\n"
       << job.recover << L' ' << job.at << L' ' << job.error << L' ' << job.kill << L' ' << job.killAt << L' '
       << job.alsoFail.size();
  for (const long n : job.alsoFail) text << L' ' << n;
  std::wstring program(32768, L'\0');
  program.resize(GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size())));
  std::wstring commandLine = L"\"" + program + L"\"";
  SetEnvironmentVariableW(kChildJob, text.str().c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  const bool started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                      nullptr, &startup, &process);
  SetEnvironmentVariableW(kChildJob, nullptr);
  if (!started) {
    ADD_FAILURE() << "cannot start the child: error " << GetLastError();
    return false;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return code == kStoppedDead;
}
#else
bool RunInChild(const fs::path& root, const ChildJob& job) {
  const pid_t child = ::fork();
  if (child < 0) {
    ADD_FAILURE() << "cannot fork";
    return false;
  }
  if (child == 0) {
    DoJob(root, job);
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "cannot wait for the child";
    return false;
  }
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}
#endif

class InstallFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    // In memory where the machine offers it: the runs test the logic, not the disk, and there are many.
    root_ = korvanta::test::NewTestFolder("korvanta-install", fs::is_directory("/dev/shm") ? "/dev/shm" : "");
    ASSERT_FALSE(root_.empty());
    // The old installation: two thirds of the archive's files exist, plus files it does not name.
    for (int i = 0; i < files_; ++i)
      if (i % 3 != 0) Write(root_ / "old" / Name(i), "old " + std::to_string(i));
    Write(root_ / "old/version.txt", "0.2\r\n");
    Write(root_ / "old/saves/player.sav", "the player's own");
    // The update: every file new, one large enough for several chunks, version.txt last.
    ZipBuilder zip((root_ / "Update.zip").string());
    for (int i = 0; i < files_ - 1; ++i)
      zip.File(Name(i), i == 7 ? std::string(300000, 'L') : "new " + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x'), 0644);
    zip.File("version.txt", "0.3\r\n", 0644);
    zip.Write();

    old_ = Take(root_ / "old");
    new_ = old_;
    for (int i = 0; i < files_ - 1; ++i) {
      const std::string name = Name(i);
      for (fs::path folder = fs::path(name).parent_path(); !folder.empty(); folder = folder.parent_path())
        new_[folder.string()] = "folder";
      new_[name] = "420 " + (i == 7 ? std::string(300000, 'L') : "new " + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x'));
    }
    new_["version.txt"] = "420 0.3\r\n";
  }
  void TearDown() override { fs::remove_all(root_); }

  // How many files the update holds. Under Wine each call is a round trip to its server and each
  // stopped process a new start: fewer files there, the same phases.
#ifdef _WIN32
  int files_ = 45;
#else
  int files_ = 300;
#endif

  // Files spread over folders, some new ones nested.
  static std::string Name(int i) {
    if (i % 3 == 0) return "added/sub" + std::to_string(i % 4) + "/file" + std::to_string(i) + ".dat";
    return (i % 2 ? "assets/pack" : "maps/map") + std::to_string(i) + ".pak";
  }

  fs::path Install() const { return root_ / "install"; }

  void ResetInstallation() {
    fs::remove_all(Install());
    fs::copy(root_ / "old", Install(), fs::copy_options::recursive);
  }

  // The error text of one installation with these file-system calls; empty when it succeeded.
  std::string Run(FaultyOps& ops) const { return RunExtraction(root_, ops); }

  // Which call numbers to try: every one around the meeting points of the phases and at both
  // ends, and a fixed stride through the long staging and commit in between.
  std::set<long> CallsToTry(const FaultyOps& clean, long stride) const {
    std::set<long> calls;
    for (long n = 1; n <= clean.calls; n += stride) calls.insert(n);
    for (const long centre : {1L, clean.firstSync, clean.journalRename, clean.secondSync, clean.calls})
      for (long n = centre - 8; n <= centre + 8; ++n)
        if (n >= 1 && n <= clean.calls) calls.insert(n);
    return calls;
  }

  fs::path root_;
  Snapshot old_, new_;
};

TEST_F(InstallFaults, EveryFailedOrKilledCallLeavesTheOldOrTheNewInstallationWhole) {
  ResetInstallation();
  FaultyOps clean;
  ASSERT_EQ(Run(clean), "");
  ASSERT_EQ(Take(Install()), new_) << "a run without faults installs the update";
  ASSERT_GT(clean.firstSync, 0);
  ASSERT_GT(clean.journalRename, clean.firstSync);
  ASSERT_GT(clean.secondSync, clean.journalRename);
  const std::set<long> calls = CallsToTry(clean, 23);

  int runs = 0, failed = 0;
  for (const int error : {EACCES, ENOSPC, EIO}) {
    for (const long n : calls) {
      SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(clean.calls) + " fails with " +
                   SystemErrorText(error));
      ResetInstallation();
      FaultyOps faulty;
      faulty.at = n;
      faulty.error = error;
      const std::string message = Run(faulty);
      ++runs;
      if (!message.empty()) {
        // Before the renames are durable: undone at once, and the message names the cause.
        ++failed;
        EXPECT_LE(n, clean.secondSync);
        EXPECT_TRUE(message.starts_with("Cannot install ") || message.starts_with("Cannot recover "))
            << message;
        EXPECT_TRUE(message.ends_with(": " + SystemErrorText(error))) << message;
        ASSERT_EQ(Take(Install()), old_);
      } else {
        // A call whose failure does not matter (a question the next one answers, the tidying up
        // after the commit): the update is in place, and the next start tidies what is left.
        FaultyOps next;
        RecoverInstallation(Install().string(), next);
        ASSERT_EQ(Take(Install()), new_);
      }
    }
  }

  for (const long n : calls) {
    SCOPED_TRACE("stopped dead at call " + std::to_string(n) + " of " + std::to_string(clean.calls));
    ResetInstallation();
    ASSERT_TRUE(RunInChild(root_, StoppedAt(n))) << "the child was not stopped";
    ++runs;

    // The next start: wholly old until the journal of the commit is in place, wholly new after.
    FaultyOps next;
    RecoverInstallation(Install().string(), next);
    ASSERT_EQ(Take(Install()), n <= clean.journalRename ? old_ : new_);
  }
  EXPECT_GT(failed, runs / 2) << "most failed calls must fail the installation";
  std::printf("[ faults   ] %d runs: %zu calls of %ld tried with EACCES, ENOSPC, EIO and stopped dead; %d failed\n",
              runs, calls.size(), clean.calls, failed);
}

// A recovery stopped dead is itself recovered by the next start, to the same end.
TEST_F(InstallFaults, ARecoveryKilledMidwayIsFinishedByTheNextStart) {
  ResetInstallation();
  FaultyOps clean;
  ASSERT_EQ(Run(clean), "");
  for (const bool afterJournal : {false, true}) {
    const long stop = afterJournal ? clean.journalRename + 40 : clean.firstSync - 40;
    for (long m = 1; m <= 60; m += 3) {
      SCOPED_TRACE(std::string(afterJournal ? "after" : "before") + " the journal, recovery stopped at call " +
                   std::to_string(m));
      ResetInstallation();
      for (const long at : {stop, m}) RunInChild(root_, StoppedAt(at, at != stop));
      FaultyOps next;
      RecoverInstallation(Install().string(), next);
      ASSERT_EQ(Take(Install()), afterJournal ? new_ : old_);
    }
  }
}

// The journal, not the shape of a name, says what a killed run left: files that merely look like
// staged files are never touched by the recovery.
TEST_F(InstallFaults, RecoveryRemovesOnlyWhatTheJournalRecords) {
  ResetInstallation();
  FaultyOps clean;
  ASSERT_EQ(Run(clean), "");
  ResetInstallation();
  Write(Install() / "assets/.pack1.pak.korvanta-AbCdEf", "a player's file");
  Write(Install() / ".korvanta-install-notes", "also a player's");
  old_ = Take(Install());
  // Well into the staging.
  ASSERT_TRUE(RunInChild(root_, StoppedAt(clean.firstSync / 3)));
  ASSERT_NE(Take(Install()), old_) << "the killed run left staged files";

  EXPECT_EQ(RecoverInstallation(Install().string()), RecoveryOutcome::kRolledBack);
  EXPECT_EQ(Take(Install()), old_);
  EXPECT_EQ(RecoverInstallation(Install().string()), RecoveryOutcome::kNothingToDo);
}

// The installation without the empty folders `expected` lacks: one made in the instant before its
// identity was recorded, which the recovery cannot prove its own and so leaves.
Snapshot WithoutStrayFolders(Snapshot after, const Snapshot& expected) {
  // Deepest first: a stray folder may hold only stray folders.
  std::vector<std::string> strays;
  for (auto item = after.rbegin(); item != after.rend(); ++item) {
    const bool holdsSomething = std::any_of(after.begin(), after.end(), [&](const auto& other) {
      return other.first.starts_with(item->first + "/") &&
             std::find(strays.begin(), strays.end(), other.first) == strays.end();
    });
    if (item->second == "folder" && !expected.contains(item->first) && !holdsSomething) strays.push_back(item->first);
  }
  for (const std::string& stray : strays) after.erase(stray);
  return after;
}

// A few files, so that every call of a commit and of its undo can be tried.
class SmallInstall : public InstallFaults {
 protected:
  void SetUp() override {
    files_ = 6;
    InstallFaults::SetUp();
  }

  // Runs an installation in a child process that `ops` stops dead.
  void RunStopped(const FaultyOps& ops) { ASSERT_TRUE(RunInChild(root_, JobOf(ops))) << "the child was not stopped"; }
};

// Stopped dead at every single call of a small installation: the next start makes it wholly old
// until the commit's journal is in place, wholly new from then on. One thing may stay: a folder
// made in the instant before its identity was recorded, empty, which the recovery cannot prove
// its own and so leaves.
TEST_F(SmallInstall, StoppedDeadAtAnyCallTheNextStartEndsWhollyOldOrWhollyNew) {
  ResetInstallation();
  FaultyOps clean;
  ASSERT_EQ(Run(clean), "");
  for (long n = 1; n <= clean.calls; ++n) {
    SCOPED_TRACE("stopped dead at call " + std::to_string(n) + " of " + std::to_string(clean.calls));
    ResetInstallation();
    FaultyOps ops;
    ops.killAt = n;
    RunStopped(ops);
    FaultyOps next;
    RecoverInstallation(Install().string(), next);
    const Snapshot& expected = n <= clean.journalRename ? old_ : new_;
    ASSERT_EQ(WithoutStrayFolders(Take(Install()), expected), expected);
  }
}

// A recovery that fails at any one of its calls, the journal's reading included, either ends the
// interrupted installation or leaves it to the next start, which ends it the same way. Until it is
// ended, the question whether one waits says yes, whichever of its own calls fails.
TEST_F(SmallInstall, ARecoveryFailingAtAnyCallIsFinishedByTheNextStart) {
  ResetInstallation();
  FaultyOps clean;
  ASSERT_EQ(Run(clean), "");
  for (const bool afterJournal : {false, true}) {
    const long stop = afterJournal ? clean.journalRename + 1 : clean.firstSync - 1;
    // The calls of an unhindered recovery from that point.
    ResetInstallation();
    FaultyOps killer;
    killer.killAt = stop;
    RunStopped(killer);
    FaultyOps counted;
    RecoverInstallation(Install().string(), counted);
    ASSERT_EQ(Take(Install()), afterJournal ? new_ : old_);
    ASSERT_GT(counted.calls, 3) << "the journal is opened, looked at and read through the calls";

    for (long n = 1; n <= counted.calls; ++n) {
      SCOPED_TRACE(std::string(afterJournal ? "after" : "before") + " the journal, recovery call " +
                   std::to_string(n) + " of " + std::to_string(counted.calls) + " fails");
      ResetInstallation();
      FaultyOps again;
      again.killAt = stop;
      RunStopped(again);
      UniqueFd base(OpenBaseFolder(Install().string()));
      for (long call = 1; call <= 2; ++call) {
        FaultyOps asking;
        asking.at = call;
        asking.error = EIO;
        EXPECT_TRUE(InstallationInterrupted(base.get(), asking)) << "its call " << call << " failing";
      }
      FaultyOps failing;
      failing.at = n;
      failing.error = EIO;
      RecoveryOutcome first = RecoveryOutcome::kNothingToDo;
      bool threw = false;
      try {
        first = RecoverInstallation(Install().string(), failing);
      } catch (const EInstallError& e) {
        threw = true;
        EXPECT_EQ(std::string(e.what()).rfind("Cannot recover the interrupted installation", 0), 0u) << e.what();
        EXPECT_TRUE(InstallationInterrupted(base.get())) << "a failed recovery is tried again";
      }
      // A recovery that could not tidy up leaves its journal: the next start ends it the same way.
      FaultyOps next;
      const RecoveryOutcome second = RecoverInstallation(Install().string(), next);
      if (!threw && second != RecoveryOutcome::kNothingToDo) {
        EXPECT_EQ(second, first);
      }
      // Finishing that fails is undone instead: wholly old or wholly new, as the recovery says.
      const bool finished = (threw ? second : first) == RecoveryOutcome::kCompleted;
      EXPECT_TRUE(afterJournal || !finished);
      ASSERT_EQ(Take(Install()), finished ? new_ : old_);
      EXPECT_FALSE(InstallationInterrupted(base.get()));
    }
  }
}

// The commit fails at its last rename, when every other target is new; its undo is then stopped
// dead or fails again at each of its calls in turn. The next start ends it in the old installation,
// never deleting an old file the undo had already put back.
TEST_F(SmallInstall, AnUndoStoppedOrFailingAtAnyStepEndsInTheOldInstallation) {
  ResetInstallation();
  FaultyOps clean;
  ASSERT_EQ(Run(clean), "");
  const long lastRename = clean.renamesTo.at("version.txt").front();
  ResetInstallation();
  FaultyOps failing;
  failing.at = lastRename;
  failing.error = EIO;
  ASSERT_EQ(Run(failing).rfind("Cannot install version.txt: Input/output error", 0), 0u);
  ASSERT_EQ(Take(Install()), old_);
  // A fault while the undo mark is written may leave the commit journal, which is then finished.
  const long markFirst = failing.opens.at("journal.new").back() - 1, markLast = failing.renamesTo.at("journal").back() + 1;

  for (const bool stop : {false, true}) {
    for (long n = lastRename + 1; n <= failing.calls; ++n) {
      SCOPED_TRACE(std::string(stop ? "stopped dead" : "failing again") + " at call " + std::to_string(n) + " of " +
                   std::to_string(failing.calls));
      ResetInstallation();
      FaultyOps ops;
      ops.at = lastRename;
      ops.error = EIO;
      const bool inMark = n >= markFirst && n <= markLast;
      if (stop) {
        ops.killAt = n;
        RunStopped(ops);
      } else {
        ops.alsoFail = {n};
        const std::string message = Run(ops);
        if (!inMark || !message.empty()) {
          EXPECT_EQ(message.rfind("Cannot install version.txt: Input/output error", 0), 0u) << message;
        }
      }
      FaultyOps next;
      try {
        RecoverInstallation(Install().string(), next);
      } catch (const EInstallError& e) {
        ADD_FAILURE() << e.what();
      }
      const Snapshot after = Take(Install());
      if (inMark) EXPECT_TRUE(after == old_ || after == new_);
      else ASSERT_EQ(after, old_);
    }
  }
}

// When the undo cannot be marked in the journal, the journal on disk still says "commit": the
// commit is finished rather than undone under it, at once or by the next start.
TEST_F(SmallInstall, ACommitWhoseUndoCannotBeMarkedIsFinished) {
  ResetInstallation();
  FaultyOps clean;
  ASSERT_EQ(Run(clean), "");
  const long lastRename = clean.renamesTo.at("version.txt").front();
  ResetInstallation();
  FaultyOps probe;
  probe.at = lastRename;
  probe.error = EIO;
  Run(probe);
  const long markOpen = probe.opens.at("journal.new").back();

  // A passing fault: the rename succeeds when tried again, the update is in place.
  ResetInstallation();
  FaultyOps passing;
  passing.at = lastRename;
  passing.error = EIO;
  passing.alsoFail = {markOpen};
  EXPECT_EQ(Run(passing), "");
  EXPECT_EQ(Take(Install()), new_);

  // A lasting fault: nothing is undone, the error says so, the next start finishes.
  ResetInstallation();
  FaultyOps lasting;
  lasting.at = lastRename;
  lasting.error = EIO;
  lasting.alsoFail = {markOpen, passing.renamesTo.at("version.txt").back()};
  EXPECT_EQ(Run(lasting),
            "Cannot install version.txt: Input/output error; the installation is finished at the next start");
  FaultyOps next;
  EXPECT_EQ(RecoverInstallation(Install().string(), next), RecoveryOutcome::kCompleted);
  EXPECT_EQ(Take(Install()), new_);

  // Stopped dead anywhere after the mark failed: the next start finishes.
  for (long n = markOpen + 1; n <= passing.calls; ++n) {
    SCOPED_TRACE("stopped dead at call " + std::to_string(n) + " of " + std::to_string(passing.calls));
    ResetInstallation();
    FaultyOps ops;
    ops.at = lastRename;
    ops.error = EIO;
    ops.alsoFail = {markOpen};
    ops.killAt = n;
    RunStopped(ops);
    FaultyOps after;
    RecoverInstallation(Install().string(), after);
    ASSERT_EQ(Take(Install()), new_);
  }
}

// A name planted where the journal is written beside itself is replaced, never written through.
TEST_F(SmallInstall, ANamePlantedAtTheNewJournalIsNeverWrittenThrough) {
  class Planter : public FaultyOps {
   public:
    std::function<void()> plant;
    int SyncFs(int fd) override {
      if (plant) std::exchange(plant, nullptr)();  // once all is staged, before the journal
      return FaultyOps::SyncFs(fd);
    }
  };
  const fs::path victim = root_ / "victim.txt";
  const fs::path planted = Install() / kInstallFolderName / "journal.new";
  const struct {
    const char* why;
    std::function<void()> plant;
  } cases[] = {
      {"hard link", [&] { fs::create_hard_link(victim, planted); }},
#ifndef _WIN32  // Wine cannot make one
      {"symbolic link", [&] { fs::create_symlink(victim, planted); }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ResetInstallation();
    Write(victim, "someone else's file");
    Planter ops;
    ops.plant = c.plant;
    EXPECT_EQ(Run(ops), "");
    EXPECT_EQ(Take(Install()), new_);
    EXPECT_EQ(Read(victim), "someone else's file");
  }
}

// A journal the program did not write this way is refused whole: the recovery touches nothing,
// inside the installation or outside it, and says why.
TEST_F(SmallInstall, AHostileOrDamagedJournalChangesNothing) {
  const auto journal = [](std::initializer_list<std::string> fields) {
    std::string bytes;
    for (const std::string& field : fields) (bytes += field) += '\0';
    return bytes;
  };
  const std::string tag = ".korvanta-AbCdEf";
  const struct {
    const char* why;
    std::string bytes;  // empty: a named pipe instead
  } cases[] = {
      {"outside through ..",
       journal({"korvanta-install 1", "undo", "F", "..", ".outside.txt" + tag, "outside.txt", ".outside.txt" + tag + "-old", "E"})},
      {"outside through a nested ..",
       journal({"korvanta-install 1", "undo", "F", "maps/../..", ".outside.txt" + tag, "outside.txt",
                ".outside.txt" + tag + "-old", "E"})},
      {"a target name with '/'",
       journal({"korvanta-install 1", "undo", "F", "", ".../outside.txt" + tag, "../outside.txt",
                ".../outside.txt" + tag + "-old", "E"})},
      {"a player's file named as staged",
       journal({"korvanta-install 1", "commit", "F", "saves", "player.sav", "stolen.sav", "player.sav-old", "E"})},
      {"a backup not derived from its staged file",
       journal({"korvanta-install 1", "undo", "F", "saves", ".player.sav" + tag, "player.sav", "notes.txt", "E"})},
      {"the private folder's name in another case",
       journal({"korvanta-install 1", "undo", "T", ".KORVANTA-INSTALL", ".notes.txt" + tag, "notes.txt",
                ".notes.txt" + tag + "-old", "0", "E"})},
      {"a made folder outside", journal({"korvanta-install 1", "staging", "D", "../outside-empty"})},
#ifndef _WIN32
      {"a named pipe", ""},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ResetInstallation();
    Write(root_ / "outside.txt", "outside");
    fs::create_directories(root_ / "outside-empty");
    Write(Install() / "saves/notes.txt", "the player's notes");
    Write(Install() / ".KORVANTA-INSTALL/notes.txt", "a player's folder");
    fs::create_directory(Install() / kInstallFolderName);
    const fs::path journalPath = Install() / kInstallFolderName / "journal";
#ifndef _WIN32
    if (c.bytes.empty()) ASSERT_EQ(::mkfifo(journalPath.c_str(), 0600), 0);
    else
#endif
      std::ofstream(journalPath, std::ios::binary) << c.bytes;
    const Snapshot before = Take(root_);

    korvanta::test::LogCapture log;
    try {
      RecoverInstallation(Install().string());
      ADD_FAILURE() << "the journal was taken";
    } catch (const EInstallError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Cannot recover the interrupted installation: the install journal is damaged", 0), 0u)
          << e.what();
    }
    EXPECT_TRUE(log.Has("korvanta.install", "damaged")) << "the refusal is logged";
    EXPECT_EQ(Take(root_), before);
  }
}

// Every call of a small staging failed in turn, the folder making included (a folder made but not
// yet proven the installation's is removed at once): the old installation, whole.
TEST_F(SmallInstall, EveryFailedStagingCallLeavesTheOldInstallation) {
  ResetInstallation();
  FaultyOps clean;
  ASSERT_EQ(Run(clean), "");
  for (long n = 1; n < clean.firstSync; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(clean.firstSync) + " fails");
    ResetInstallation();
    FaultyOps faulty;
    faulty.at = n;
    faulty.error = EIO;
    if (Run(faulty).empty()) {
      FaultyOps next;
      RecoverInstallation(Install().string(), next);
      ASSERT_EQ(Take(Install()), new_);
    } else {
      ASSERT_EQ(Take(Install()), old_);
    }
  }
}

// A journal that reads well but names things the installation did not make: a staged name that is
// a link planted in a writable installation, a folder it never proved it made. The recovery acts
// only on what is provably its own, and leaves the player's files and folders as they are.
TEST_F(SmallInstall, RecoveryActsOnlyOnWhatTheJournalProvesItsOwn) {
  const auto journal = [](std::initializer_list<std::string> fields) {
    std::string bytes;
    for (const std::string& field : fields) (bytes += field) += '\0';
    return bytes;
  };
  const std::string staged = ".readme.txt.korvanta-AbCdEf";
  const auto identity = IdentityOf;
  const fs::path empty = Install() / "saves/empty";
  const struct {
    const char* why;
    std::function<std::string()> plant;  // lays out the case and returns the journal's bytes
    RecoveryOutcome outcome;
    bool emptyFolderStays;
  } cases[] = {
#ifndef _WIN32  // Wine cannot make a symbolic link
      {"a commit whose staged name is a link to outside",
       [&] {
         fs::create_symlink(root_ / "outside.txt", Install() / staged);
         return journal({"korvanta-install 1", "commit", "T", "", staged, "readme.txt", staged + "-old", "1", "E"});
       },
       RecoveryOutcome::kCompleted, true},
      {"an undo whose staged name is a link to outside",
       [&] {
         fs::create_symlink(root_ / "outside.txt", Install() / staged);
         return journal({"korvanta-install 1", "undo", "T", "", staged, "readme.txt", staged + "-old", "1", "E"});
       },
       RecoveryOutcome::kRolledBack, true},
#endif
      {"a folder record without the proof that it was made",
       [&] { return journal({"korvanta-install 1", "staging", "D", "saves/empty"}); }, RecoveryOutcome::kRolledBack,
       true},
      {"a folder record whose proof names another folder",
       [&] {
         const auto [device, inode] = identity(Install() / "saves");
         return journal({"korvanta-install 1", "staging", "D", "saves/empty", "M", "saves/empty", device, inode});
       },
       RecoveryOutcome::kRolledBack, true},
      {"a folder record with its proof: the folder it made goes",
       [&] {
         const auto [device, inode] = identity(empty);
         return journal({"korvanta-install 1", "staging", "D", "saves/empty", "M", "saves/empty", device, inode});
       },
       RecoveryOutcome::kRolledBack, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ResetInstallation();
    Write(root_ / "outside.txt", "outside");
    Write(Install() / "readme.txt", "the player's readme");
    fs::create_directories(empty);
    const std::string bytes = c.plant();
    fs::create_directory(Install() / kInstallFolderName);
    std::ofstream(Install() / kInstallFolderName / "journal", std::ios::binary) << bytes;

    EXPECT_EQ(RecoverInstallation(Install().string()), c.outcome);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Install() / "readme.txt"))) << "the target became a link";
    EXPECT_EQ(Read(Install() / "readme.txt"), "the player's readme");
    EXPECT_EQ(Read(root_ / "outside.txt"), "outside");
    EXPECT_EQ(fs::is_directory(empty), c.emptyFolderStays);
    EXPECT_FALSE(fs::exists(Install() / kInstallFolderName / "journal"));
  }
}

}  // namespace

namespace {

// A small installation with a large entry beside the archive, staged by a hard link.
class InstallBeside : public SmallInstall {
 protected:
  void SetUp() override {
    SmallInstall::SetUp();
    Write(root_ / "old" / kBesideEntry, "the old pack");
    old_ = Take(root_ / "old");
    new_[kBesideEntry] = "420 " + BesideContent();
    Write(BesideFile(root_), BesideContent());
  }
};

// Failed or stopped dead at every call: wholly the old installation or wholly the new one after
// the next start, and the file beside whole in every case (an undo removes only its staged link).
TEST_F(InstallBeside, EveryFailedOrKilledCallLeavesTheOldOrTheNewInstallationAndTheFileBeside) {
  ResetInstallation();
  FaultyOps clean;
  ASSERT_EQ(Run(clean), "");
  ASSERT_EQ(Take(Install()), new_);
  EXPECT_EQ(IdentityOf(Install() / kBesideEntry), IdentityOf(BesideFile(root_))) << "copied, not linked";

  int failed = 0;
  for (long n = 1; n <= clean.calls; ++n) {
    SCOPED_TRACE("call " + std::to_string(n) + " of " + std::to_string(clean.calls));
    ResetInstallation();
    FaultyOps faulty;
    faulty.at = n;
    faulty.error = EIO;
    const std::string message = Run(faulty);
    FaultyOps next;
    RecoverInstallation(Install().string(), next);
    if (!message.empty()) ++failed;
    ASSERT_EQ(Take(Install()), message.empty() ? new_ : old_) << message;
    ASSERT_EQ(Read(BesideFile(root_)), BesideContent());

    ResetInstallation();
    ASSERT_TRUE(RunInChild(root_, StoppedAt(n))) << "the child was not stopped";
    RecoverInstallation(Install().string(), next);
    const Snapshot& expected = n <= clean.journalRename ? old_ : new_;
    ASSERT_EQ(WithoutStrayFolders(Take(Install()), expected), expected) << "stopped dead";
    ASSERT_EQ(Read(BesideFile(root_)), BesideContent());
  }
  EXPECT_GT(failed, clean.calls / 2) << "most failed calls must fail the installation";
}

}  // namespace
