// Extraction of a ZIP archive over an installation folder, all or nothing.
//
// Every file entry is written to a staged file beside its target and checked (size and CRC); only
// when every entry is staged are they committed together, through the journal of Install.h, so the
// installation is wholly the old one or wholly the new one, also after a kill or a power loss (the
// next extraction, or RecoverInstallation(), finishes or undoes an interrupted one).
//
// Names are matched as the client's platform sees them: an entry replaces the installed file or
// folder whose path differs only in ASCII letter case, keeping the installed spelling, and trailing
// dots and blanks of each name part are dropped (PathRules' PlaceOfEntry, which the incremental
// fetch shares).
//
// Nothing is ever written outside the base folder: entries with an absolute path, a drive or a
// ".." part or a name Windows refuses (PlaceOfEntry), symbolic-link and special-file entries, and
// entries into the program's private folder are refused (skipped, and logged); a symbolic link already standing on an entry's folder path is
// never followed.
//
// Entries beside the archive (setEntriesBeside: large entries the incremental update wrote as files
// of their own) are installed with the archive's, after them, under the same rules and in the same
// all-or-nothing extraction. Each is staged as a hard link to its file, so its bytes are not copied
// again (a copy where the file system refuses the link); an undo leaves that file as it was.
#pragma once

#include "EntryBeside.h"
#include "UniqueFd.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::platform {

class InstallFileOps;
class InstallTransaction;
class ZipReader;

struct ExtractSummary {
  int installed = 0;  // file and folder entries in place
  int skipped = 0;    // matching entries refused as unsafe (logged), never written
};

class ZipExtractor {
 public:
  // Receives the percentage of entries processed after each entry, then 100 once more at the end.
  using ProgressCallback = std::function<void(int percent)>;
  // Called between the chunks (64 KiB) of an entry's data, between the waits for the staged data
  // to reach the disk before the commit, and after each file the commit puts in place: a window
  // handles its messages there, so a large entry, a slow disk or thousands of files never hold it.
  using MessageCallback = std::function<void()>;

  ZipExtractor();
  ~ZipExtractor();
  ZipExtractor(const ZipExtractor&) = delete;
  ZipExtractor& operator=(const ZipExtractor&) = delete;

  void setBaseDirectory(std::u16string folder) { baseDirectory_ = std::move(folder); }
  const std::u16string& baseDirectory() const { return baseDirectory_; }
  // On: missing folders on an entry's path are made, and folder entries become folders.
  void setCreateFolders(bool on) { createFolders_ = on; }
  bool createFolders() const { return createFolders_; }
  // On: entries keep their stored paths; off: only the file-name part is used.
  void setRestorePaths(bool on) { restorePaths_ = on; }
  bool restorePaths() const { return restorePaths_; }
  void setProgressCallback(ProgressCallback callback) { progress_ = std::move(callback); }
  void setMessageCallback(MessageCallback callback) { messages_ = std::move(callback); }
  // The file-system calls of the installation; null: the system's. Tests inject faults here.
  void setFileOps(InstallFileOps* ops) { ops_ = ops; }
  // Entries installed by the next extractions besides the open archive's, as if the archive held
  // them after its own. Each file must be a regular file (not a symbolic link) of the listed size,
  // or the extraction fails with "Cannot install <stored path>: ..." and installs nothing. A linked
  // entry needs no room on the disk; the file itself becomes the installed file (its mode set).
  void setEntriesBeside(std::vector<EntryBeside> entries) { entriesBeside_ = std::move(entries); }
  const std::vector<EntryBeside>& entriesBeside() const { return entriesBeside_; }
  // On: an extraction returns once the new files are in place and durable, leaving the old copies
  // of the files it replaced (and its journal) for RemoveOldCopies(), or for the next extraction or
  // recovery, which finishes them whatever ends the program meanwhile. Removing a large file's old
  // copy takes the file system about half a second per GiB, which a program that starts what it
  // updated can spend after that start.
  void setRemoveOldCopiesLater(bool on) { removeOldCopiesLater_ = on; }
  bool removeOldCopiesLater() const { return removeOldCopiesLater_; }
  // Removes the old copies and the journal the last extraction left, and nothing else (safe while
  // the updated program runs); what cannot be removed stays for the next start's recovery.
  void RemoveOldCopies();

  // Closes the open archive and opens this one; the empty string only closes. Raises EArchiveError:
  // "File not found", "Invalid Stream" (an empty file), "Unhandled Archive Type" (not a ZIP archive)
  // or "Damaged archive: ..." (a ZIP archive that cannot be read).
  void setFileName(const std::u16string& path);
  // The open archive's path; empty when none is open.
  const std::u16string& fileName() const { return fileName_; }

  // Extracts the entries whose stored path matches `mask` ('*' and '?' wildcards, ASCII case
  // ignored), in archive order, all or nothing. First finishes or undoes an interrupted earlier
  // installation in the base folder. Raises EArchiveError when no archive is open, and
  // EInstallError, with the installation left as it was, when the file system lacks room for the
  // entries ("Not enough disk space: N MB more needed") or any entry cannot be installed
  // ("Cannot install maps/harbour.map: Permission denied"; damaged entry data included).
  ExtractSummary ExtractFiles(const std::u16string& mask);

 private:
  std::u16string BaseFolder() const;  // the base directory, "." for an empty one

  std::u16string baseDirectory_ = u"./";
  bool createFolders_ = true;
  bool restorePaths_ = true;
  ProgressCallback progress_;
  MessageCallback messages_;
  InstallFileOps* ops_ = nullptr;
  bool removeOldCopiesLater_ = false;
  std::vector<EntryBeside> entriesBeside_;
  UniqueFd pendingBase_;                          // the base folder of
  std::unique_ptr<InstallTransaction> pending_;   // an extraction whose old copies are left
  std::u16string fileName_;
  std::unique_ptr<ZipReader> archive_;
  std::vector<char> buffer_;  // one chunk, reused for every entry
};

// File-mask matching: '*' stands for any run of characters (separators included), '?' for one.
// Slashes and backslashes are the same character here; ASCII letters match in either case.
bool MatchesFileMask(std::u16string_view path, std::u16string_view mask);

}  // namespace korvanta::platform
