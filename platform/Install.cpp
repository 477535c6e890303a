#include "Install.h"

#include "Assert.h"
#include "FileSystem.h"
#include "Log.h"
#include "PathRules.h"
#include "Text.h"
#include "UniqueFd.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <functional>
#include <map>
#include <optional>
#include <random>

namespace korvanta::platform {

EInstallError CannotInstall(const std::string& path, const std::string& reason) {
  return EInstallError(u"Cannot install " + FromUtf8(path) + u": " + FromUtf8(reason));
}

namespace {

constexpr char kJournal[] = "journal";
constexpr char kJournalNew[] = "journal.new";
constexpr char kMagic[] = "korvanta-install 1";
constexpr char kStaging[] = "staging";
constexpr char kCommit[] = "commit";
constexpr char kUndo[] = "undo";
constexpr mode_t kPrivateFolderMode = kInstallFolderMode;
constexpr mode_t kJournalMode = 0600;
constexpr std::size_t kTempNameRoom = 200;  // keeps ".<name>.korvanta-XXXXXX-old" under NAME_MAX

// Whether a target existed when the commit began. The undo needs it: a target whose staged file and
// backup are both gone is either new (to remove) or old and already restored (to keep).
enum class Presence : char { kUnknown, kAbsent, kPresent };

// One staged file: where it lies, the target it replaces and the name the old target is kept under
// while the commit may still be undone.
struct FileRecord {
  std::string folder, staged, target, backup;
  Presence before = Presence::kUnknown;  // known in commit and undo journals
};

// Which folder a path named when the installation made it.
struct FolderId {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

// What a journal holds. Fields are NUL-terminated: names may hold any other byte.
struct Journal {
  std::string state;
  std::vector<std::string> folders;  // about to be made by this installation, in the order made
  // The folders it did make, by path: only these are ever removed again. A folder record alone is
  // written before its mkdir and proves nothing (the folder may have been there, or a forged
  // journal may name a player's folder).
  std::map<std::string, FolderId> made;
  std::vector<FileRecord> files;
};

std::string Join(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + '/' + name;
}

void Put(std::string& out, const std::string& field) {
  out += field;
  out += '\0';
}

std::string Header(const char* state) {
  std::string out;
  Put(out, kMagic);
  Put(out, state);
  return out;
}
std::string FolderRecord(const std::string& path) {
  std::string out;
  Put(out, "D");
  Put(out, path);
  return out;
}
// Written once the folder exists, with the identity it was made with.
std::string MadeRecord(const std::string& path, const FolderId& id) {
  std::string out;
  Put(out, "M");
  Put(out, path);
  Put(out, std::to_string(id.device));
  Put(out, std::to_string(id.inode));
  return out;
}
// "F" while staging; "T" once the target's presence is known, with "0" or "1" after the names.
std::string FileRecordText(const FileRecord& r) {
  std::string out;
  Put(out, r.before == Presence::kUnknown ? "F" : "T");
  for (const std::string* field : {&r.folder, &r.staged, &r.target, &r.backup}) Put(out, *field);
  if (r.before != Presence::kUnknown) Put(out, r.before == Presence::kPresent ? "1" : "0");
  return out;
}
std::string CancelRecord(const std::string& folder, const std::string& staged) {
  std::string out;
  Put(out, "C");
  Put(out, folder);
  Put(out, staged);
  return out;
}

std::string Serialize(const Journal& journal) {
  std::string out = Header(journal.state.c_str());
  for (const std::string& folder : journal.folders) {
    out += FolderRecord(folder);
    if (auto made = journal.made.find(folder); made != journal.made.end()) out += MadeRecord(folder, made->second);
  }
  for (const FileRecord& file : journal.files) out += FileRecordText(file);
  Put(out, "E");  // a whole journal ends so; one cut short is never taken for a commit
  return out;
}

// One name inside a folder, as the installation makes them: never a way out of its folder, never
// the private folder.
bool IsPlainPart(const std::string& part) {
  return !part.empty() && part != "." && part != ".." &&
         std::none_of(part.begin(), part.end(), IsPathDelimiter<char>) && !IsReservedName(part);
}

// A folder path of the journal: empty (the base folder) or plain parts joined by '/'.
bool IsPlainFolder(const std::string& path) {
  if (path.empty()) return true;
  for (std::size_t start = 0;;) {
    const std::size_t cut = path.find('/', start);
    if (!IsPlainPart(path.substr(start, cut == std::string::npos ? std::string::npos : cut - start))) return false;
    if (cut == std::string::npos) return true;
    start = cut + 1;
  }
}

constexpr char kStagedMark[] = ".korvanta-";
constexpr std::size_t kStagedLetters = 6;
constexpr char kStagedLetterSet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr char kBackupSuffix[] = "-old";

// True when the record names only what the staging makes for its target: ".<target>.korvanta-XXXXXX"
// beside it and that name with "-old" for the backup. Anything else in a journal is not ours.
bool IsOwnRecord(const FileRecord& r) {
  if (!IsPlainFolder(r.folder) || !IsPlainPart(r.target) || !IsPlainPart(r.staged)) return false;
  const std::string stem = '.' + r.target.substr(0, kTempNameRoom) + kStagedMark;
  if (r.staged.size() != stem.size() + kStagedLetters || !r.staged.starts_with(stem)) return false;
  if (r.staged.find_first_not_of(kStagedLetterSet, stem.size()) != std::string::npos) return false;
  return r.backup == r.staged + kBackupSuffix;
}

// A device or inode number as MadeRecord writes it: decimal digits only.
std::optional<unsigned long long> IdNumber(const std::string& text) {
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

// Reads back what Serialize or the staging appends wrote; a record cut short by a kill is dropped.
// A commit or undo journal without its end mark counts as staging (its renames never began).
// Nothing when no record was begun (the journal is absent or its header cut short); `damage` says
// why a journal is refused: one the program did not write this way may name anything, and acting
// on it could remove or move files that are not the installation's.
std::optional<Journal> Parse(std::string_view bytes, std::string& damage) {
  damage.clear();
  if (Header(kStaging).starts_with(bytes)) return std::nullopt;
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
    fields.emplace_back(bytes, start, end - start);
  if (fields.size() < 2 || fields[0] != kMagic) {
    damage = "not an install journal";
    return std::nullopt;
  }
  Journal journal;
  journal.state = fields[1];
  if (journal.state != kStaging && journal.state != kCommit && journal.state != kUndo) {
    damage = "unknown state";
    return std::nullopt;
  }
  bool ended = false;
  std::size_t i = 2;
  while (i < fields.size() && !ended) {
    const std::string& kind = fields[i];
    const std::size_t left = fields.size() - i - 1;
    if (kind == "D" && left >= 1) {
      if (fields[i + 1].empty() || !IsPlainFolder(fields[i + 1])) damage = "a folder outside the installation";
      journal.folders.push_back(fields[i + 1]);
      i += 2;
    } else if (kind == "M" && left >= 3) {
      const auto device = IdNumber(fields[i + 2]), inode = IdNumber(fields[i + 3]);
      if (fields[i + 1].empty() || !IsPlainFolder(fields[i + 1])) damage = "a folder outside the installation";
      else if (!device || !inode) damage = "a record of unknown form";
      else journal.made[fields[i + 1]] = {*device, *inode};
      i += 4;
    } else if ((kind == "F" && left >= 4) || (kind == "T" && left >= 5)) {
      FileRecord r{fields[i + 1], fields[i + 2], fields[i + 3], fields[i + 4]};
      if (kind == "T") {
        if (fields[i + 5] != "0" && fields[i + 5] != "1") damage = "a record of unknown form";
        r.before = fields[i + 5] == "1" ? Presence::kPresent : Presence::kAbsent;
      }
      if (!IsOwnRecord(r)) damage = "a record naming files the installation does not make";
      journal.files.push_back(std::move(r));
      i += kind == "T" ? std::size_t{6} : std::size_t{5};
    } else if (kind == "C" && left >= 2) {
      if (!IsPlainFolder(fields[i + 1]) || !IsPlainPart(fields[i + 2])) damage = "a record naming files the installation does not make";
      std::erase_if(journal.files, [&](const FileRecord& r) { return r.folder == fields[i + 1] && r.staged == fields[i + 2]; });
      i += 3;
    } else if (kind == "E") {
      ended = true;
      ++i;
    } else if (kind == "D" || kind == "M" || kind == "F" || kind == "T" || kind == "C") {
      break;  // the last record, cut short by a kill
    } else {
      damage = "a record of unknown form";
      break;
    }
    if (!damage.empty()) return std::nullopt;
  }
  if (ended && i != fields.size()) damage = "records after its end";
  if (!damage.empty()) return std::nullopt;
  if (journal.state != kStaging && !ended) journal.state = kStaging;
  // Whatever the bytes, what is acted on names only the installation's own files.
  for (const FileRecord& r : journal.files) KORVANTA_ASSERT(IsOwnRecord(r));
  for (const std::string& folder : journal.folders) KORVANTA_ASSERT(!folder.empty() && IsPlainFolder(folder));
  return journal;
}

bool WriteAll(InstallFileOps& ops, int fd, const std::string& bytes) {
  return korvanta::platform::WriteAll(ops, fd, bytes.data(), bytes.size());
}

// Which journal a write left on disk.
using OnDisk = Replaced;

// Replaces the journal as a whole: written beside, fsynced, renamed over it, its folder fsynced.
// A name planted at journal.new (a link to some other file) is removed, never written through.
bool WriteJournal(InstallFileOps& ops, int privateFd, const Journal& journal, OnDisk* onDisk = nullptr) {
  return ReplaceSmallFile(ops, privateFd, kJournal, kJournalNew, Serialize(journal),
                          {.mode = kJournalMode, .durable = true}, onDisk);
}

// 1 when the name exists (a link is not followed), 0 when it does not, -1 and errno when the
// file system cannot tell: a guess there could leave a target half-done.
int Probe(InstallFileOps& ops, int dirFd, const std::string& name, FileStat* info = nullptr) {
  FileStat scratch{};
  if (ops.FstatAt(dirFd, name.c_str(), info ? info : &scratch, AT_SYMLINK_NOFOLLOW) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

// The folders of an installation opened by their recorded paths, never through a symbolic link.
class FolderTable {
 public:
  FolderTable(int baseFd, InstallFileOps& ops) : baseFd_(baseFd), ops_(ops) {}
  // The descriptor, or -1 and errno.
  int Open(const std::string& path) {
    if (path.empty()) return baseFd_;
    if (auto found = open_.find(path); found != open_.end()) return found->second.get();
    const std::size_t cut = path.rfind('/');
    const int parent = cut == std::string::npos ? baseFd_ : Open(path.substr(0, cut));
    if (parent < 0) return -1;
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    UniqueFd fd(ops_.OpenAt(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd) return -1;
    const int result = fd.get();
    open_.emplace(path, std::move(fd));
    return result;
  }

 private:
  int baseFd_;
  InstallFileOps& ops_;
  std::map<std::string, UniqueFd> open_;
};

// The first failure of a step: which file and why.
struct Failure {
  std::string path;
  int error = 0;
  explicit operator bool() const { return error != 0; }
  void Note(const std::string& what, int code) {
    if (!error) {
      path = what;
      error = code;
    }
  }
};

// Puts one target's new file in place; the old one stays under the backup name until cleanup.
bool RollForward(InstallFileOps& ops, int folderFd, const FileRecord& r) {
  FileStat info{};
  const int staged = Probe(ops, folderFd, r.staged, &info);
  if (staged <= 0) return staged == 0;  // absent: renamed before the interruption
  // The staging only makes regular files; anything else under the name (a link planted in a
  // writable installation) is not ours and must never become the target.
  if (!S_ISREG(info.st_mode)) {
    Log(log::kInstall, "left " + Join(r.folder, r.target) + " as it was: its staged file is not a regular file");
    return true;
  }
  const int target = Probe(ops, folderFd, r.target);
  const int backup = target == 1 ? Probe(ops, folderFd, r.backup) : 0;
  if (target < 0 || backup < 0) return false;
  if (target == 1 && backup == 0) {
    if (ops.LinkAt(folderFd, r.target.c_str(), folderFd, r.backup.c_str()) != 0) {
      // File systems without hard links, or a file the kernel will not let us link (owned by
      // another user): the old file is moved aside instead, for the moment of one rename.
      if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK && errno != ENOSYS) return false;
      if (ops.RenameAt(folderFd, r.target.c_str(), folderFd, r.backup.c_str()) != 0) return false;
    }
  }
  return ops.RenameAt(folderFd, r.staged.c_str(), folderFd, r.target.c_str()) == 0;
}

// Undoes one target. `commitBegun`: every staged file was durable and renames may have happened,
// so a missing staged file means its target is the new file.
bool RollBack(InstallFileOps& ops, int folderFd, const FileRecord& r, bool commitBegun) {
  const auto gone = [&](const std::string& name) {
    return ops.UnlinkAt(folderFd, name.c_str(), 0) == 0 || errno == ENOENT;
  };
  FileStat info{};
  const int staged = Probe(ops, folderFd, r.staged, &info);
  if (staged < 0) return false;
  if (staged == 1) {
    if (!S_ISREG(info.st_mode)) return true;  // not ours
    if (!gone(r.staged)) return false;
    if (!commitBegun) return true;
    const int backup = Probe(ops, folderFd, r.backup);
    if (backup <= 0) return backup == 0;
    const int target = Probe(ops, folderFd, r.target);
    if (target < 0) return false;
    if (target == 1) return gone(r.backup);  // a second link to the old file
    return ops.RenameAt(folderFd, r.backup.c_str(), folderFd, r.target.c_str()) == 0;
  }
  if (!commitBegun) return true;
  FileStat backupInfo{}, targetInfo{};
  const int backup = Probe(ops, folderFd, r.backup, &backupInfo);
  if (backup < 0) return false;
  if (backup == 1) {
    // The target may still be the old file, the backup a second link to it (an undo that stopped
    // before removing it); renaming one link over the other would do nothing.
    const int target = Probe(ops, folderFd, r.target, &targetInfo);
    if (target < 0) return false;
    if (target == 1 && targetInfo.st_dev == backupInfo.st_dev && targetInfo.st_ino == backupInfo.st_ino)
      return gone(r.backup);
    return ops.RenameAt(folderFd, r.backup.c_str(), folderFd, r.target.c_str()) == 0;
  }
  // Neither staged file nor backup: a new target, or an old one an earlier undo already restored.
  if (r.before == Presence::kPresent) return true;
  return gone(r.target);
}

// Removes the folder at `path` when the journal proves this installation made it: a record of its
// identity, and the folder there now still that one. Not empty (a player's files), gone already or
// not provably ours is fine; false and errno for a failure to try again later.
bool RemoveMadeFolder(InstallFileOps& ops, FolderTable& folders, const Journal& journal, const std::string& path) {
  const auto made = journal.made.find(path);
  if (made == journal.made.end()) return true;
  const std::size_t cut = path.rfind('/');
  const int parent = folders.Open(cut == std::string::npos ? "" : path.substr(0, cut));
  if (parent < 0) return errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  FileStat info{};
  const int present = Probe(ops, parent, name, &info);
  if (present <= 0) return present == 0;
  if (!S_ISDIR(info.st_mode) || FolderId{info.st_dev, info.st_ino} != made->second) {
    Log(log::kInstall, "left the folder " + path + ": it is not the one this installation made");
    return true;
  }
  return ops.UnlinkAt(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT || errno == ENOTEMPTY ||
         errno == EEXIST;
}

void UndoAll(InstallFileOps& ops, FolderTable& folders, const Journal& journal, bool commitBegun, Failure& failure) {
  for (auto r = journal.files.rbegin(); r != journal.files.rend(); ++r) {
    const int folderFd = folders.Open(r->folder);
    if (folderFd < 0) {
      if (errno != ENOENT) failure.Note(Join(r->folder, r->target), errno);
      continue;
    }
    if (!RollBack(ops, folderFd, *r, commitBegun)) failure.Note(Join(r->folder, r->target), errno);
  }
  // Folders made by this installation go again when they are empty; a player's files keep theirs.
  for (auto path = journal.folders.rbegin(); path != journal.folders.rend(); ++path)
    if (!RemoveMadeFolder(ops, folders, journal, *path)) failure.Note(*path, errno);
}

// `between` runs after each file: thousands of renames must not hold the caller's window.
void FinishAll(InstallFileOps& ops, FolderTable& folders, const Journal& journal, Failure& failure,
               const std::function<void()>& between = {}) {
  for (const FileRecord& r : journal.files) {
    const int folderFd = folders.Open(r.folder);
    if (folderFd < 0 || !RollForward(ops, folderFd, r)) {
      failure.Note(Join(r.folder, r.target), errno);
      return;
    }
    if (between) between();
  }
}

// Removes the old files kept for an undo. False when one stays: the journal must then stay too.
bool RemoveBackups(InstallFileOps& ops, FolderTable& folders, const Journal& journal,
                   const std::function<void()>& between = {}) {
  bool all = true;
  for (const FileRecord& r : journal.files) {
    const int folderFd = folders.Open(r.folder);
    if (folderFd < 0 || (ops.UnlinkAt(folderFd, r.backup.c_str(), 0) != 0 && errno != ENOENT)) {
      Log(log::kInstall, "cannot remove the old copy of " + Join(r.folder, r.target) + ": " + SystemErrorText(errno));
      all = false;
    }
    if (between) between();
  }
  return all;
}

// Ends an installation's life on disk: the journal and the private folder go.
void RemoveJournal(InstallFileOps& ops, int baseFd, int privateFd) {
  ops.UnlinkAt(privateFd, kJournalNew, 0);
  if (ops.UnlinkAt(privateFd, kJournal, 0) != 0 && errno != ENOENT) {
    Log(log::kInstall, "cannot remove the install journal: " + SystemErrorText(errno));
    return;
  }
  ops.UnlinkAt(baseFd, kInstallFolderName, AT_REMOVEDIR);
}

EInstallError InstallError(const std::string& path, int error) { return CannotInstall(path, SystemErrorText(error)); }

constexpr char kWholeUpdate[] = "the update";
// Added to the reason when an installation stopped half-committed, neither undone nor finished.
constexpr char kFinishedAtNextStart[] = "; the installation is finished at the next start";
constexpr char kFinishedOrUndoneAtNextStart[] = "; the installation is finished or undone at the next start";

}  // namespace

struct InstallTransaction::Impl {
  Impl(int base, InstallFileOps& fileOps) : baseFd(base), ops(fileOps), folders(base, fileOps) {}

  int baseFd;
  InstallFileOps& ops;
  FolderTable folders;
  UniqueFd privateFd;
  UniqueFd stagingFd;  // the journal while staging, appended to
  Journal journal;
  std::map<std::pair<std::string, std::string>, std::size_t> byTarget;  // (folder, target) -> files index
  bool done = false;
  bool oldCopiesLeft = false;  // by Commit(..., Tidy::kLater), for RemoveOldCopies()
  std::mt19937 random{std::random_device{}()};

  bool Append(const std::string& record) { return WriteAll(ops, stagingFd.get(), record); }
  // A fresh staged name for the target, recorded; nothing and errno when none can be had.
  std::optional<FileRecord> NewRecord(int folderFd, const std::string& folderPath, const std::string& targetName);
  // The record of a staged file now made, superseding an earlier one of the same target.
  void Keep(int folderFd, FileRecord record);

  std::string RandomName(const std::string& target) {
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kStagedLetterSet - 2);
    std::string name(1, '.');
    name.append(target, 0, kTempNameRoom);
    name += kStagedMark;
    for (std::size_t i = 0; i < kStagedLetters; ++i) name += kStagedLetterSet[pick(random)];
    return name;
  }

  // Everything undone, the journal removed; false when something could not be undone (the journal
  // then stays, and the next start tries again). The journal on disk must not say "commit": a kill
  // during the undo would then have the next start finish a half-undone commit.
  bool Undo(bool commitBegun, Failure& undoFailure) {
    stagingFd.reset();
    UndoAll(ops, folders, journal, commitBegun, undoFailure);
    if (undoFailure) {
      Log(log::kInstall, "cannot undo " + undoFailure.path + ": " + SystemErrorText(undoFailure.error));
      return false;
    }
    if (commitBegun && ops.SyncFs(baseFd) != 0) return false;
    RemoveJournal(ops, baseFd, privateFd.get());
    return true;
  }
};

InstallTransaction::InstallTransaction(int baseFd, InstallFileOps& ops) : impl_(std::make_unique<Impl>(baseFd, ops)) {
  Impl& m = *impl_;
  const bool made = ops.MkdirAt(baseFd, kInstallFolderName, kPrivateFolderMode) == 0;
  if (!made && errno != EEXIST) throw InstallError(kInstallFolderName, errno);
  m.privateFd.reset(ops.OpenAt(baseFd, kInstallFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!m.privateFd) {
    const int error = errno;
    if (made) ops.UnlinkAt(baseFd, kInstallFolderName, AT_REMOVEDIR);
    throw InstallError(kInstallFolderName, error);
  }
  m.stagingFd.reset(ops.OpenAt(m.privateFd.get(), kJournal, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kJournalMode));
  if (!m.stagingFd || !m.Append(Header(kStaging))) {
    const int error = errno;
    const bool created = static_cast<bool>(m.stagingFd);
    m.stagingFd.reset();
    // Only a journal this run created is ours to remove; an existing one waits for its recovery.
    if (created) RemoveJournal(ops, baseFd, m.privateFd.get());
    else if (made) ops.UnlinkAt(baseFd, kInstallFolderName, AT_REMOVEDIR);
    throw InstallError(kInstallFolderName, error);
  }
  m.journal.state = kStaging;
}

InstallTransaction::~InstallTransaction() {
  if (impl_->done) return;
  Failure ignored;
  impl_->Undo(false, ignored);
}

int InstallTransaction::MakeFolder(int parentFd, const std::string& parentPath, const std::string& name, mode_t mode) {
  Impl& m = *impl_;
  const std::string path = Join(parentPath, name);
  if (!m.Append(FolderRecord(path))) return -1;
  if (m.ops.MkdirAt(parentFd, name.c_str(), mode) != 0) return -1;
  FileStat info{};
  if (Probe(m.ops, parentFd, name, &info) != 1) {
    // Just made and still empty, but without its identity no recovery would remove it.
    const int error = errno;
    m.ops.UnlinkAt(parentFd, name.c_str(), AT_REMOVEDIR);
    errno = error;
    return -1;
  }
  m.journal.folders.push_back(path);
  m.journal.made[path] = {info.st_dev, info.st_ino};
  return m.Append(MadeRecord(path, m.journal.made[path])) ? 0 : -1;
}

std::optional<FileRecord> InstallTransaction::Impl::NewRecord(int folderFd, const std::string& folderPath,
                                                               const std::string& targetName) {
  FileRecord record{folderPath, {}, targetName, {}};
  for (int attempt = 0; attempt < 100 && record.staged.empty(); ++attempt) {
    std::string name = RandomName(targetName);
    const int staged = Probe(ops, folderFd, name);
    const int backup = staged == 0 ? Probe(ops, folderFd, name + kBackupSuffix) : 1;
    if (staged < 0 || backup < 0) return std::nullopt;
    if (backup == 0) record.staged = std::move(name);
  }
  if (record.staged.empty()) {
    errno = EEXIST;
    return std::nullopt;
  }
  record.backup = record.staged + kBackupSuffix;
  // Recorded before it exists: a file of a killed run is then always known as ours.
  if (!Append(FileRecordText(record))) return std::nullopt;
  return record;
}

void InstallTransaction::Impl::Keep(int folderFd, FileRecord record) {
  const auto key = std::make_pair(record.folder, record.target);
  if (auto earlier = byTarget.find(key); earlier != byTarget.end()) {
    // A later entry for the same target wins; the earlier staged file is no longer needed.
    FileRecord& old = journal.files[earlier->second];
    ops.UnlinkAt(folderFd, old.staged.c_str(), 0);
    old = std::move(record);
  } else {
    byTarget.emplace(key, journal.files.size());
    journal.files.push_back(std::move(record));
  }
}

int InstallTransaction::Stage(int folderFd, const std::string& folderPath, const std::string& targetName) {
  Impl& m = *impl_;
  std::optional<FileRecord> record = m.NewRecord(folderFd, folderPath, targetName);
  if (!record) return -1;
  const int fd =
      m.ops.OpenAt(folderFd, record->staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int error = errno;
    if (error == EEXIST) m.Append(CancelRecord(folderPath, record->staged));  // someone else's file now
    errno = error;
    return -1;
  }
  m.Keep(folderFd, std::move(*record));
  return fd;
}

int InstallTransaction::StageLinked(int folderFd, const std::string& folderPath, const std::string& targetName,
                                    int sourceFolderFd, const std::string& sourceName) {
  Impl& m = *impl_;
  std::optional<FileRecord> record = m.NewRecord(folderFd, folderPath, targetName);
  if (!record) return -1;
  if (m.ops.LinkAt(sourceFolderFd, sourceName.c_str(), folderFd, record->staged.c_str()) != 0) {
    const int error = errno;
    // Never made (or someone else's after all): a recovery must not take the name for ours.
    m.Append(CancelRecord(folderPath, record->staged));
    errno = error;
    return -1;
  }
  const std::string staged = record->staged;
  m.Keep(folderFd, std::move(*record));  // from here on an undo removes the link
  // Its data was written by another program part: made durable here on systems whose sync of the
  // file system covers only the files written through these calls.
  const int fd = m.ops.OpenAt(folderFd, staged.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (m.ops.Fsync(fd) != 0) {
    const int error = errno;
    m.ops.Close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

bool InstallTransaction::FinishStaged(int fd, mode_t mode) {
  InstallFileOps& ops = impl_->ops;
  // File systems without Unix modes refuse this, and the file is still good there; anywhere else
  // a file that lost its mode (a client without its execute bit) is not installed.
  if (ops.Fchmod(fd, mode) != 0 && errno != EPERM && errno != EOPNOTSUPP) {
    const int error = errno;
    ops.Close(fd);
    errno = error;
    return false;
  }
  return ops.Close(fd) == 0;  // late write errors show here
}

void InstallTransaction::Commit(const std::function<void()>& between, Tidy tidy) {
  Impl& m = *impl_;
  InstallFileOps& ops = m.ops;
  m.stagingFd.reset();
  m.done = true;  // from here on this function undoes on failure itself

  Failure failure;
  if (ops.SyncFs(m.baseFd) != 0) failure.Note(kWholeUpdate, errno);
  // Which targets exist now, before any rename: an undo must tell a new file from a restored one.
  for (FileRecord& r : m.journal.files) {
    if (failure) break;
    const int folderFd = m.folders.Open(r.folder);
    const int present = folderFd < 0 ? -1 : Probe(ops, folderFd, r.target);
    if (present < 0) failure.Note(Join(r.folder, r.target), errno);
    r.before = present == 1 ? Presence::kPresent : Presence::kAbsent;
  }
  Journal commit = m.journal;
  commit.state = kCommit;
  OnDisk commitOnDisk = OnDisk::kOld;
  if (!failure && !WriteJournal(ops, m.privateFd.get(), commit, &commitOnDisk)) failure.Note(kWholeUpdate, errno);
  if (!failure) FinishAll(ops, m.folders, m.journal, failure, between);
  if (!failure && ops.SyncFs(m.baseFd) != 0) failure.Note(kWholeUpdate, errno);

  if (failure) {
    Log(log::kInstall, "commit failed at " + failure.path + ": " + SystemErrorText(failure.error) + "; undoing");
    Failure undoFailure;
    if (commitOnDisk == OnDisk::kOld) {
      m.Undo(false, undoFailure);  // nothing was renamed
      throw InstallError(failure.path, failure.error);
    }
    // Should the undo be interrupted, the next start must go on undoing, not finish.
    Journal undo = commit;
    undo.state = kUndo;
    OnDisk undoOnDisk = OnDisk::kOld;
    if (WriteJournal(ops, m.privateFd.get(), undo, &undoOnDisk)) {
      m.Undo(true, undoFailure);
      throw InstallError(failure.path, failure.error);
    }
    Log(log::kInstall, "cannot mark the install journal for undo: " + SystemErrorText(errno));
    // The journal on disk may still say "commit", and an undo under it would have a kill mix old
    // and new files. Where it surely says "commit", the commit is finished instead; else nothing
    // more is touched and the next start's recovery does what the journal says.
    if (commitOnDisk == OnDisk::kNew && undoOnDisk == OnDisk::kOld) {
      Failure again;
      FinishAll(ops, m.folders, m.journal, again, between);
      if (!again && ops.SyncFs(m.baseFd) != 0) again.Note(kWholeUpdate, errno);
      if (!again) {
        Log(log::kInstall, "finished the installation after all");
        if (RemoveBackups(ops, m.folders, m.journal, between)) RemoveJournal(ops, m.baseFd, m.privateFd.get());
        return;
      }
      throw CannotInstall(failure.path, SystemErrorText(failure.error) + kFinishedAtNextStart);
    }
    throw CannotInstall(failure.path, SystemErrorText(failure.error) + kFinishedOrUndoneAtNextStart);
  }
  // Committed: what is left is tidying up; the next start's recovery finishes it if this fails,
  // or when the caller leaves it for later.
  if (tidy == Tidy::kLater) {
    m.oldCopiesLeft = true;
    return;
  }
  if (RemoveBackups(ops, m.folders, m.journal, between)) RemoveJournal(ops, m.baseFd, m.privateFd.get());
}

void InstallTransaction::RemoveOldCopies(const std::function<void()>& between) {
  Impl& m = *impl_;
  if (!m.oldCopiesLeft) return;
  m.oldCopiesLeft = false;
  if (RemoveBackups(m.ops, m.folders, m.journal, between)) RemoveJournal(m.ops, m.baseFd, m.privateFd.get());
}

RecoveryOutcome RecoverInstallation(const std::string& baseFolder, InstallFileOps& ops) {
  UniqueFd baseFd(OpenBaseFolder(baseFolder));
  if (!baseFd) return RecoveryOutcome::kNothingToDo;
  return RecoverInstallation(baseFd.get(), ops);
}

RecoveryOutcome RecoverInstallation(int baseFd, InstallFileOps& ops) {
  RemoveMovedAside(baseFd);
  UniqueFd privateFd(ops.OpenAt(baseFd, kInstallFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!privateFd) {
    if (errno == ENOENT) return RecoveryOutcome::kNothingToDo;
    throw EInstallError(u"Cannot recover the interrupted installation: " + FromUtf8(SystemErrorText(errno)));
  }
  const auto cannotRecover = [](const std::string& why) {
    Log(log::kInstall, "cannot recover the interrupted installation: " + why);
    return EInstallError(u"Cannot recover the interrupted installation: " + FromUtf8(why));
  };
  std::string bytes;
  std::string damage;
  // Read whole, however long: a journal lists every file of an update.
  switch (ReadRegularFile(ops, privateFd.get(), kJournal, std::numeric_limits<std::size_t>::max(), bytes)) {
    case ReadOutcome::kRead:
    case ReadOutcome::kMissing:  // made, but no journal begun in it
      break;
    case ReadOutcome::kNotRegular:
    case ReadOutcome::kTooLarge:
      damage = "not a regular file";
      break;
    case ReadOutcome::kFailed:
      throw cannotRecover(SystemErrorText(errno));
  }
  std::optional<Journal> journal;
  if (damage.empty()) journal = Parse(bytes, damage);
  // Everything stays as it is, the journal too: what it would have us touch is not known to be ours.
  if (!damage.empty()) throw cannotRecover("the install journal is damaged (" + damage + ")");
  FolderTable folders(baseFd, ops);
  if (!journal) {
    // No journal, or one cut short before its first record: nothing was staged yet.
    RemoveJournal(ops, baseFd, privateFd.get());
    return RecoveryOutcome::kNothingToDo;
  }

  Failure failure;
  if (journal->state == kCommit) {
    FinishAll(ops, folders, *journal, failure);
    if (!failure && ops.SyncFs(baseFd) != 0) failure.Note(kWholeUpdate, errno);
    if (!failure) {
      Log(log::kInstall, "finished an interrupted installation");
      if (RemoveBackups(ops, folders, *journal)) RemoveJournal(ops, baseFd, privateFd.get());
      return RecoveryOutcome::kCompleted;
    }
    Log(log::kInstall, "cannot finish the interrupted installation at " + failure.path + ": " +
                           SystemErrorText(failure.error) + "; undoing it");
    Journal undo = *journal;
    undo.state = kUndo;
    // Never undo under a journal that may still say "commit"; it stays for the next attempt.
    if (!WriteJournal(ops, privateFd.get(), undo))
      throw EInstallError(u"Cannot recover the interrupted installation of " + FromUtf8(failure.path) + u": " +
                          FromUtf8(SystemErrorText(failure.error)));
  }
  const bool commitBegun = journal->state != kStaging;
  Failure undoFailure;
  UndoAll(ops, folders, *journal, commitBegun, undoFailure);
  if (!undoFailure && commitBegun && ops.SyncFs(baseFd) != 0) undoFailure.Note(kWholeUpdate, errno);
  if (undoFailure)
    throw EInstallError(u"Cannot recover the interrupted installation of " + FromUtf8(undoFailure.path) + u": " +
                        FromUtf8(SystemErrorText(undoFailure.error)));
  Log(log::kInstall, "undid an interrupted installation");
  RemoveJournal(ops, baseFd, privateFd.get());
  return RecoveryOutcome::kRolledBack;
}

bool InstallationInterrupted(int baseFd, InstallFileOps& ops) {
  UniqueFd privateFd(ops.OpenAt(baseFd, kInstallFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!privateFd) return errno != ENOENT;  // a private folder that cannot be looked into may hold one
  FileStat info{};
  return ops.FstatAt(privateFd.get(), kJournal, &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

JournalReading ReadInstallJournal(std::string_view bytes) {
  JournalReading reading;
  if (const std::optional<Journal> journal = Parse(bytes, reading.damage)) reading.rewritten = Serialize(*journal);
  return reading;
}

}  // namespace korvanta::platform
