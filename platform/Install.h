// All-or-nothing installation of files into a folder, and recovery of an installation that a kill
// or a power loss interrupted.
//
// Every new file is first staged beside its target under a private name: written there, or made a
// hard link to a file that already holds its bytes (a large entry the update wrote beside its
// archive), so those bytes are never copied again. Nothing replaces a target until every file is
// staged. Then, in this order:
//   1. one syncfs() makes every staged file's data and every new folder durable;
//   2. the journal (".korvanta-install/journal") is written, fsynced, renamed into place and its
//      folder fsynced: from here on the installation can always be finished;
//   3. each target is linked to a backup name (or renamed to it where hard links are refused) and
//      its staged file renamed over it, so the target itself is always a whole file;
//   4. a second syncfs() makes the renames durable;
//   5. the backups, the journal and the private folder are removed; or, when the caller asks
//      (Tidy::kLater), left to RemoveOldCopies() or the next recovery: the installation is
//      complete, and removing a large file's old copy, which takes the file system a while, can
//      wait until the caller has started the program it updated.
// A failure before step 5 ends is undone: replaced files come back from their backups, staged files
// and new folders go. While staging, the journal lists each staged file and new folder before it is
// made, so the files a killed run leaves are known by the record, never by the shape of their name.
// A staged link is undone like any staged file, by removing its staged name: the file it was linked
// to keeps its own name and bytes; a commit makes that file (its inode) the installed one.
// RecoverInstallation() finishes a journal that reached step 2 and undoes any other.
//
// The calls are InstallFileOps' (FileOps.h), with their POSIX meaning on both systems. On Windows
// syncfs() is the flush of every file written through them since the last one and then of every
// folder whose names they changed (on NTFS; where a file system cannot flush a folder, the renames
// are as durable as the system makes them), and the running program's own file, which Windows
// renames but never replaces or removes, is moved into the private folder when it would be
// replaced or removed, and removed there by RecoverInstallation() once the program has ended.
#pragma once

#include "Errors.h"
#include "FileOps.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::platform {

// An installation that could not be made, or an interrupted one that could not be recovered.
class EInstallError : public EPlatformError {
 public:
  using EPlatformError::EPlatformError;
};

// The program's private folder inside an installation; no archive entry may write into it.
inline constexpr char kInstallFolderName[] = ".korvanta-install";
// Its mode: the journal and the hash cache are the program's own business.
inline constexpr unsigned kInstallFolderMode = 0700;

// "Cannot install <path>: <reason>", the error of a file that cannot be installed; `path` is
// relative to the installation, "the update" when no one file is at fault.
EInstallError CannotInstall(const std::string& path, const std::string& reason);

// The text of a system error number, in English whatever the locale ("Permission denied"). On
// Windows, for a failure of FileOps.h's calls, the system's own text of the Win32 error behind it.
std::string SystemErrorText(int errorCode);

// One installation in progress below `baseFd` (which must outlive it). Paths are relative to the
// base folder, '/'-separated and spelt as on disk.
class InstallTransaction {
 public:
  // Makes the private folder and starts the staging journal. Raises EInstallError.
  InstallTransaction(int baseFd, InstallFileOps& ops);
  // Undoes everything unless Commit() succeeded.
  ~InstallTransaction();
  InstallTransaction(const InstallTransaction&) = delete;
  InstallTransaction& operator=(const InstallTransaction&) = delete;

  // Makes folder `name` inside the open folder `parentFd` (at `parentPath`), recorded first so
  // that an undo removes it again. Returns -1 and errno on failure.
  int MakeFolder(int parentFd, const std::string& parentPath, const std::string& name, mode_t mode);

  // Creates the staged file for `targetName` in the open folder `folderFd` (at `folderPath`) and
  // returns its descriptor, open for writing; the caller writes the data and hands the descriptor
  // to FinishStaged(). A target already staged is superseded: its earlier staged file goes.
  // Returns -1 and errno on failure.
  int Stage(int folderFd, const std::string& folderPath, const std::string& targetName);
  // Stages `targetName` as a hard link to the file `sourceName` in the open folder `sourceFolderFd`
  // (any folder of the same file system), its data made durable, and returns a descriptor of it
  // open for writing (nothing is written through it) for the caller's checks and FinishStaged(),
  // whose mode then applies to the linked file itself. An earlier staged file of the target is
  // superseded, as by Stage(). Returns -1 and errno on failure; where the link is refused (EXDEV,
  // EPERM, EOPNOTSUPP, EMLINK, ENOSYS) nothing was made and the caller may Stage() a copy instead.
  int StageLinked(int folderFd, const std::string& folderPath, const std::string& targetName, int sourceFolderFd,
                  const std::string& sourceName);
  // Sets the mode and closes the staged file. Returns false and errno on failure.
  bool FinishStaged(int fd, mode_t mode);

  // What Commit does once every file is in place.
  enum class Tidy {
    kNow,    // removes the old copies and the journal before it returns
    kLater,  // leaves them, the installation complete, for RemoveOldCopies() (or the recovery)
  };
  // Makes every staged file the installed one, or none. Raises EInstallError naming the first file
  // that failed, after everything has been undone. `between` runs after each file is put in place
  // and after each old copy is removed (a window handles its messages there); never while a
  // sync or the journal is being written.
  void Commit(const std::function<void()>& between = {}, Tidy tidy = Tidy::kNow);
  // After Commit(..., Tidy::kLater): removes the old copies and the journal, and nothing else; a
  // failure leaves them for the next start's recovery. Never finishes or undoes anything, so it
  // is safe while the updated program already runs. Does nothing after any other Commit.
  void RemoveOldCopies(const std::function<void()>& between = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

enum class RecoveryOutcome {
  kNothingToDo,   // no interrupted installation
  kRolledBack,    // the installation is wholly the old one again
  kCompleted,     // the interrupted installation was finished: wholly the new one
};

// Finds the journal of an interrupted installation below `baseFolder` and finishes or undoes it.
// Raises EInstallError when that cannot be done; the journal then stays for the next attempt.
RecoveryOutcome RecoverInstallation(const std::string& baseFolder, InstallFileOps& ops = SystemFileOps());
RecoveryOutcome RecoverInstallation(int baseFd, InstallFileOps& ops);

// True when an interrupted installation below `baseFd` waits for its recovery (its journal is
// there): until the next extraction finishes or undoes it, the installed files are neither wholly
// the old ones nor wholly the new ones. A private folder or journal that cannot be looked at counts
// as one waiting.
bool InstallationInterrupted(int baseFd, InstallFileOps& ops = SystemFileOps());

// What the recovery makes of a journal's bytes, for checks of its reader: `damage` says why they
// are refused; otherwise `rewritten` is the journal as the installation would write it back (empty
// when no record was begun), which reads back to itself.
struct JournalReading {
  std::string damage;
  std::string rewritten;
};
JournalReading ReadInstallJournal(std::string_view bytes);

}  // namespace korvanta::platform
