// The installation's promise under faults: whatever file-system call fails, and wherever the
// process stops dead, the installation ends byte-identical to the old one or to the new one, with
// the right message, once the next start has run the recovery.
#include "Install.h"
#include "Text.h"
#include "ZipBuilder.h"
#include "ZipExtractor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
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
  ::chmod(path.c_str(), 0644);
}

using Snapshot = std::map<std::string, std::string>;  // path -> "folder" or "<mode> <bytes>"

Snapshot Take(const fs::path& dir) {
  Snapshot items;
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(item.path(), dir).string();
    struct stat info {};
    ::lstat(item.path().c_str(), &info);
    if (S_ISDIR(info.st_mode)) items[name] = "folder";
    else items[name] = std::to_string(info.st_mode & 07777) + " " + Read(item.path());
  }
  return items;
}

// Counts every call and, at call number `at`, fails it with `error` or stops the process dead.
// Syncs are counted but do not wait for the disk: a process that stops dead loses nothing that the
// page cache holds, so waiting would only make the many runs slow.
class FaultyOps : public InstallFileOps {
 public:
  long at = 0;  // 0: never
  int error = 0;
  bool kill = false;
  long calls = 0;
  // Where the phases meet, noted on a run without faults.
  long firstSync = 0, journalRename = 0, secondSync = 0;

  int OpenAt(int d, const char* n, int f, mode_t m) override { return Hit() ? -1 : InstallFileOps::OpenAt(d, n, f, m); }
  int FstatAt(int d, const char* n, struct stat* i, int f) override {
    return Hit() ? -1 : InstallFileOps::FstatAt(d, n, i, f);
  }
  int MkdirAt(int d, const char* n, mode_t m) override { return Hit() ? -1 : InstallFileOps::MkdirAt(d, n, m); }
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
  int FstatVfs(int fd, struct statvfs* i) override { return Hit() ? -1 : InstallFileOps::FstatVfs(fd, i); }

 private:
  bool Hit() {
    if (++calls != at) return false;
    if (kill) ::raise(SIGKILL);
    errno = error;
    return true;
  }
};

class InstallFaults : public ::testing::Test {
 protected:
  static constexpr int kFiles = 300;

  void SetUp() override {
    // In memory where the machine offers it: the runs test the logic, not the disk, and there are many.
    std::string pattern = fs::is_directory("/dev/shm") ? "/dev/shm/korvanta-install-XXXXXX" : "/tmp/korvanta-install-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The old installation: two thirds of the archive's files exist, plus files it does not name.
    for (int i = 0; i < kFiles; ++i)
      if (i % 3 != 0) Write(root_ / "old" / Name(i), "old " + std::to_string(i));
    Write(root_ / "old/version.txt", "0.2\r\n");
    Write(root_ / "old/saves/player.sav", "the player's own");
    // The update: every file new, one large enough for several chunks, version.txt last.
    ZipBuilder zip((root_ / "Update.zip").string());
    for (int i = 0; i < kFiles - 1; ++i)
      zip.File(Name(i), i == 7 ? std::string(300000, 'L') : "new " + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x'), 0644);
    zip.File("version.txt", "0.3\r\n", 0644);
    zip.Write();

    old_ = Take(root_ / "old");
    new_ = old_;
    for (int i = 0; i < kFiles - 1; ++i) {
      const std::string name = Name(i);
      for (fs::path folder = fs::path(name).parent_path(); !folder.empty(); folder = folder.parent_path())
        new_[folder.string()] = "folder";
      new_[name] = "420 " + (i == 7 ? std::string(300000, 'L') : "new " + std::to_string(i) + std::string(static_cast<std::size_t>(i), 'x'));
    }
    new_["version.txt"] = "420 0.3\r\n";
  }
  void TearDown() override { fs::remove_all(root_); }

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
  std::string Run(FaultyOps& ops) {
    ZipExtractor unzipper;
    unzipper.setBaseDirectory(FromUtf8(Install().string() + "/"));
    unzipper.setFileOps(&ops);
    unzipper.setFileName(FromUtf8((root_ / "Update.zip").string()));
    try {
      unzipper.ExtractFiles(u"*");
    } catch (const EInstallError& e) {
      return e.what();
    }
    return "";
  }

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
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FaultyOps killer;
      killer.at = n;
      killer.kill = true;
      Run(killer);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    ++runs;

    // The next start: wholly old until the journal of the commit is in place, wholly new after.
    FaultyOps next;
    RecoverInstallation(Install().string(), next);
    ASSERT_EQ(Take(Install()), n <= clean.journalRename ? old_ : new_);
  }
  EXPECT_GT(failed, runs / 2) << "most failed calls must fail the installation";
  std::printf("[ faults   ] %d runs: %zu calls of %ld tried with EACCES, ENOSPC, EIO and SIGKILL; %d failed\n",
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
      for (const long at : {stop, m}) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          FaultyOps killer;
          killer.at = at;
          killer.kill = true;
          if (at == stop) Run(killer);
          else RecoverInstallation(Install().string(), killer);
          ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
      }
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
  Write(Install() / "assets/.pack1.pak.korvanta-AbCdEf", "a player's file");
  Write(Install() / ".korvanta-install-notes", "also a player's");
  old_ = Take(Install());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FaultyOps killer;
    killer.at = 900;  // well into the staging
    killer.kill = true;
    Run(killer);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_NE(Take(Install()), old_) << "the killed run left staged files";

  EXPECT_EQ(RecoverInstallation(Install().string()), RecoveryOutcome::kRolledBack);
  EXPECT_EQ(Take(Install()), old_);
  EXPECT_EQ(RecoverInstallation(Install().string()), RecoveryOutcome::kNothingToDo);
}

}  // namespace
