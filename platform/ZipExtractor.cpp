#include "ZipExtractor.h"

#include "ArchiveFile.h"
#include "Errors.h"
#include "FileOps.h"
#include "FileSystem.h"
#include "Install.h"
#include "Log.h"
#include "PathRules.h"
#include "Text.h"
#include "UniqueFd.h"
#include "WriteBehind.h"
#include "ZipReader.h"
#include "ZipRecords.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <optional>

namespace korvanta::platform {
namespace {

constexpr std::size_t kChunkSize = 64 * 1024;
constexpr mode_t kNewFileMode = 0644;
constexpr mode_t kNewFolderMode = 0755;
constexpr mode_t kPermissionBits = 0777;  // never setuid, setgid or sticky from an archive
constexpr unsigned long long kMebibyte = 1024 * 1024;
// Beyond the staged files: the journal, new folders and the file system's own bookkeeping.
constexpr unsigned long long kSpaceMargin = 4 * kMebibyte;

bool HasZipSignature(ArchiveSource& source) {
  char bytes[4] = {};
  if (source.ReadAt(0, bytes, sizeof bytes) != static_cast<std::int64_t>(sizeof bytes)) return false;
  const auto* head = reinterpret_cast<const unsigned char*>(bytes);
  // A local header, an empty archive's end record, or the marker of a split archive.
  return head[0] == 'P' && head[1] == 'K' &&
         ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6) || (head[2] == 7 && head[3] == 8));
}

// What one entry asks for, once its stored path has been judged safe.
struct EntryPlan {
  bool folder = false;
  std::vector<std::string> folders;  // the folder parts below the base folder
  std::string name;                  // the last part; empty for a folder entry
  std::optional<mode_t> mode;        // permission bits stored by a Unix archiver
};

// Plans the entry, or says why it must never be written: a path PlaceOfEntry refuses (outside the
// installation, into the program's private folder), symbolic links and special files.
std::optional<std::string> PlanEntry(const ZipEntryInfo& entry, bool restorePaths, EntryPlan& plan) {
  EntryPlace place = PlaceOfEntry(entry.name);
  if (!place.placed()) return place.refusal;

  std::optional<mode_t> unixMode;
  if ((entry.madeBy >> 8) == zip_records::kMadeByUnix) unixMode = static_cast<mode_t>(entry.externalAttributes >> 16);

  plan.folder = place.folder;
  if (unixMode) {
    switch (*unixMode & S_IFMT) {
      case 0:
      case S_IFREG: break;
      case S_IFDIR: plan.folder = true; break;
      case S_IFLNK: return "it is a symbolic link";
      default: return "it is a special file";
    }
    if (*unixMode & kPermissionBits) plan.mode = *unixMode & kPermissionBits;
  }

  std::vector<std::string>& parts = place.parts;
  if (plan.folder) {
    // Without stored paths a folder entry has nothing to make.
    if (restorePaths) plan.folders = std::move(parts);
  } else {
    plan.name = std::move(parts.back());
    parts.pop_back();
    if (restorePaths) plan.folders = std::move(parts);
  }
  return std::nullopt;
}

// The names in one folder by their ASCII-lowercase form; with several (possible on this system,
// never on the client's), the exact spelling is asked first and then the first in sorted order.
struct FolderListing {
  std::map<std::string, std::string> byLowercase;
  std::set<std::string> exact;  // as listed
};

FolderListing ListFolder(int folderFd) {
  FolderListing listing;
  std::vector<std::string> names = NamesInFolder(folderFd);
  std::sort(names.begin(), names.end());
  listing.exact.insert(names.begin(), names.end());
  for (std::string& name : names) listing.byLowercase.emplace(AsciiLowercase(name), std::move(name));
  return listing;
}

// Opens the folders of entry paths below the base folder, never through a symbolic link, finding
// each part whatever its letter case, making the missing ones through the transaction when asked
// to. The last folder opened stays open, since archives list the files of one folder together.
class FolderCursor {
 public:
  FolderCursor(int baseFd, bool create, InstallFileOps& ops) : baseFd_(baseFd), create_(create), ops_(ops) {}

  void Begin(InstallTransaction* transaction) { transaction_ = transaction; }

  // The descriptor of the folder and its path as spelt on disk; -1 and errno when it cannot be had.
  int Open(const std::vector<std::string>& parts, std::string& path) {
    path.clear();
    if (parts.empty()) return baseFd_;
    std::string key = PlaceKey(parts);
    if (folder_ && key == key_) {
      path = path_;
      return folder_.get();
    }
    key_.clear();
    folder_.reset();
    UniqueFd current;
    for (const std::string& part : parts) {
      const int parent = current ? current.get() : baseFd_;
      const std::string name = InstalledName(parent, path, part);
      UniqueFd next(OpenChild(parent, path, name));
      if (!next) return -1;
      path = path.empty() ? name : path + '/' + name;
      current = std::move(next);
    }
    key_ = std::move(key);
    path_ = path;
    folder_ = std::move(current);
    return folder_.get();
  }

  // The spelling under which `name` is installed in the folder at `folderPath`, or `name` itself
  // for a new one (remembered, so later entries spelt otherwise find it).
  std::string InstalledName(int folderFd, const std::string& folderPath, const std::string& name) {
    FileStat info{};
    const bool found = ops_.FstatAt(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
    // Found under this very spelling where the file system tells letter case apart; where it
    // does not (Windows), the listing tells how the name is spelt on disk.
    if (found && !ignoresCase_) return name;
    auto listing = listings_.find(folderPath);
    if (listing == listings_.end()) listing = listings_.emplace(folderPath, ListFolder(folderFd)).first;
    if (found && listing->second.exact.contains(name)) return name;
    return listing->second.byLowercase.emplace(AsciiLowercase(name), name).first->second;
  }

 private:
  int OpenChild(int parent, const std::string& parentPath, const std::string& name) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ops_.OpenAt(parent, name.c_str(), kFlags, 0);
    if (fd < 0 && errno == ENOENT && create_ && transaction_) {
      if (transaction_->MakeFolder(parent, parentPath, name, kNewFolderMode) != 0) return -1;
      fd = ops_.OpenAt(parent, name.c_str(), kFlags, 0);
    }
    return fd;  // a symbolic link fails with ELOOP, a file with ENOTDIR
  }

  int baseFd_;
  bool create_;
  InstallFileOps& ops_;
  InstallTransaction* transaction_ = nullptr;
  std::string key_, path_;
  UniqueFd folder_;
  std::map<std::string, FolderListing> listings_;  // by folder path, filled on the first miss
#ifdef _WIN32
  static constexpr bool ignoresCase_ = true;
#else
  static constexpr bool ignoresCase_ = false;  // a hit is the exact spelling
#endif
};

// The mode a file entry is installed with: the archive's, else the installed file's, else the
// default. Raises EInstallError naming `shown` when a folder stands on the target.
mode_t ModeOfEntry(InstallFileOps& ops, int folderFd, const std::string& target, const std::string& shown,
                   const EntryPlan& plan) {
  FileStat old{};
  const bool exists = ops.FstatAt(folderFd, target.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) throw CannotInstall(shown, SystemErrorText(errno));
  if (exists && S_ISDIR(old.st_mode)) throw CannotInstall(shown, SystemErrorText(EISDIR));
  return plan.mode ? *plan.mode : (exists && S_ISREG(old.st_mode)) ? (old.st_mode & kPermissionBits) : kNewFileMode;
}

// Copies `size` bytes from `read` (which returns how many it gave, 0 at the end, and raises on a
// failure) into the staged file and finishes it with `mode`; more or fewer bytes fail the entry
// with `tooMuch` or `tooLittle`. Between chunks the caller's messages are handled, and the disk
// is given each chunk at once. Raises EInstallError naming `shown`.
template <class Read>
void CopyIntoStaged(Read read, std::uint64_t size, const std::string& shown, const char* tooMuch, const char* tooLittle,
                    UniqueFd& staged, mode_t mode, InstallTransaction& transaction, InstallFileOps& ops,
                    std::vector<char>& buffer, WriteBehind& writeBehind, const ZipExtractor::MessageCallback& messages) {
  std::uint64_t written = 0;
  for (;;) {
    const std::uint64_t got = read(buffer.data(), buffer.size());
    if (got == 0) break;
    if (got > size - written) throw CannotInstall(shown, tooMuch);
    if (!WriteAll(ops, staged.get(), buffer.data(), static_cast<std::size_t>(got)))
      throw CannotInstall(shown, SystemErrorText(errno));
    writeBehind.Written(staged.get(), static_cast<off_t>(written), static_cast<off_t>(written + got));
    written += got;
    if (written < size && messages) messages();
  }
  if (written != size) throw CannotInstall(shown, tooLittle);
  writeBehind.Closing(staged.get());
  if (!transaction.FinishStaged(staged.release(), mode)) throw CannotInstall(shown, SystemErrorText(errno));
}

// Stages one file entry, checked to its end. Raises EInstallError naming `shown`.
// Between chunks the caller's messages are handled, and the disk is given each chunk at once.
void StageFileEntry(ArchiveSource& source, const ZipEntryInfo& info, int folderFd,
                    const std::string& folderPath, const std::string& target, const EntryPlan& plan,
                    InstallTransaction& transaction, InstallFileOps& ops, std::vector<char>& buffer,
                    WriteBehind& writeBehind, const ZipExtractor::MessageCallback& messages) {
  const std::string shown = folderPath.empty() ? target : folderPath + '/' + target;
  const mode_t mode = ModeOfEntry(ops, folderFd, target, shown, plan);

  ZipEntryStream entry(source, info);
  if (const std::string refusal = entry.Open(); !refusal.empty()) throw CannotInstall(shown, refusal);
  UniqueFd staged(transaction.Stage(folderFd, folderPath, target));
  if (!staged) throw CannotInstall(shown, SystemErrorText(errno));

  // Reading on to the end checks the CRC; data beyond the declared size is never written, so a
  // compression bomb cannot fill the disk.
  CopyIntoStaged(
      [&](char* data, std::size_t room) {
        const std::int64_t got = entry.Read(data, room);
        if (got < 0) throw CannotInstall(shown, "damaged entry: " + entry.Error());
        return static_cast<std::uint64_t>(got);
      },
      info.size, shown, "damaged entry: more data than its declared size",
      "damaged entry: less data than its declared size", staged, mode, transaction, ops, buffer, writeBehind, messages);
}

// A file beside the archive, opened for its installation: never through a link at its name.
struct OpenBeside {
  UniqueFd folder;  // the folder holding it
  std::string name;
  UniqueFd file;
  FileStat info{};
};

// Opens the file beside and checks it holds an entry of `size` bytes; the reason when it cannot
// be installed.
std::optional<std::string> OpenFileBeside(InstallFileOps& ops, const std::u16string& path, std::uint64_t size,
                                          OpenBeside& out) {
  const std::filesystem::path native = NativePath(path);
  out.name = ToUtf8(native.filename().u16string());
  const std::filesystem::path parent = native.has_parent_path() ? native.parent_path() : std::filesystem::path(".");
  out.folder.reset(OpenBaseFolder(ToUtf8(parent.u16string())));
  if (!out.folder) return "its file beside the update cannot be opened: " + SystemErrorText(errno);
  out.file.reset(ops.OpenAt(out.folder.get(), out.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (!out.file) {
    if (errno == ELOOP) return std::string("its file beside the update is a symbolic link");
    return "its file beside the update cannot be opened: " + SystemErrorText(errno);
  }
  if (ops.Fstat(out.file.get(), &out.info) != 0)
    return "its file beside the update cannot be read: " + SystemErrorText(errno);
  if (!S_ISREG(out.info.st_mode)) return std::string("its file beside the update is not a regular file");
  if (static_cast<std::uint64_t>(out.info.st_size) != size)
    return "its file beside the update holds " + std::to_string(out.info.st_size) + " bytes instead of " +
           std::to_string(size);
  return std::nullopt;
}

// Where a hard link is refused, the bytes are copied instead.
bool LinkRefused(int error) {
  return error == EXDEV || error == EPERM || error == EOPNOTSUPP || error == EMLINK || error == ENOSYS;
}

// Stages an entry beside the archive: a hard link to its file, or a copy where the file system
// refuses one. Raises EInstallError naming `shown`.
void StageBesideEntry(OpenBeside& beside, std::uint64_t size, int folderFd, const std::string& folderPath,
                      const std::string& target, const EntryPlan& plan, InstallTransaction& transaction,
                      InstallFileOps& ops, std::vector<char>& buffer, WriteBehind& writeBehind,
                      const ZipExtractor::MessageCallback& messages) {
  const std::string shown = folderPath.empty() ? target : folderPath + '/' + target;
  const mode_t mode = ModeOfEntry(ops, folderFd, target, shown, plan);

  UniqueFd staged(transaction.StageLinked(folderFd, folderPath, target, beside.folder.get(), beside.name));
  if (staged) {
    // The name may have been replaced since it was checked: only the file checked is installed.
    FileStat linked{};
    if (ops.Fstat(staged.get(), &linked) != 0) throw CannotInstall(shown, SystemErrorText(errno));
    if (linked.st_dev != beside.info.st_dev || linked.st_ino != beside.info.st_ino)
      throw CannotInstall(shown, "its file beside the update was replaced during the installation");
    if (!transaction.FinishStaged(staged.release(), mode)) throw CannotInstall(shown, SystemErrorText(errno));
    return;
  }
  if (!LinkRefused(errno)) throw CannotInstall(shown, SystemErrorText(errno));
  Log(log::kExtract, "copying " + shown + " from beside the update: " + SystemErrorText(errno));

  staged.reset(transaction.Stage(folderFd, folderPath, target));
  if (!staged) throw CannotInstall(shown, SystemErrorText(errno));
  CopyIntoStaged(
      [&](char* data, std::size_t room) {
        for (;;) {
          const ssize_t got = ops.Read(beside.file.get(), data, room);
          if (got >= 0) return static_cast<std::uint64_t>(got);
          if (errno != EINTR)
            throw CannotInstall(shown, "its file beside the update cannot be read: " + SystemErrorText(errno));
        }
      },
      size, shown, "its file beside the update grew during the installation",
      "its file beside the update shrank during the installation", staged, mode, transaction, ops, buffer, writeBehind,
      messages);
}

// Bytes in MB with one decimal, rounded up or down: a need is never understated, nor free space
// overstated.
std::string MegabytesText(unsigned long long bytes, bool roundUp) {
  const unsigned long long tenths = (bytes * 10 + (roundUp ? kMebibyte - 1 : 0)) / kMebibyte;
  return std::to_string(tenths / 10) + '.' + std::to_string(tenths % 10);
}

// Room for the staged files beside the old ones, which stay until the commit is done.
void CheckSpace(InstallFileOps& ops, int baseFd, const std::vector<std::uint64_t>& sizes) {
  FileSystemSpace info{};
  if (ops.FstatVfs(baseFd, &info) != 0) return;  // unknown: the writes themselves will tell
  const unsigned long long block = info.f_frsize ? info.f_frsize : 4096;
  unsigned long long needed = kSpaceMargin;
  for (const std::uint64_t size : sizes) needed += (size + block - 1) / block * block;
  const unsigned long long available = static_cast<unsigned long long>(info.f_bavail) * block;
  if (needed <= available) return;
  const unsigned long long missing = (needed - available + kMebibyte - 1) / kMebibyte;
  Log(log::kExtract, "not enough disk space: " + std::to_string(needed) + " bytes needed, " +
                         std::to_string(available) + " available");
  // The player frees space by these figures: what the update needs in all, and what is free now.
  throw EInstallError(u"Not enough disk space: " + FromUtf8(std::to_string(missing)) + u" MB more needed (" +
                      FromUtf8(MegabytesText(needed, true)) + u" MB needed, " +
                      FromUtf8(MegabytesText(available, false)) + u" MB free)");
}

}  // namespace

ZipExtractor::ZipExtractor() = default;
ZipExtractor::~ZipExtractor() = default;

void ZipExtractor::setFileName(const std::u16string& path) {
  archive_.reset();
  fileName_.clear();
  if (path.empty()) return;

  // Only the central directory is read here; an entry's local header and data when it is extracted.
  std::unique_ptr<ArchiveSource> source = OpenArchiveFile(path);
  const bool signature = HasZipSignature(*source);
  ZipReader::Failure failure{};
  std::string why;
  if (auto reader = ZipReader::Open(std::move(source), failure, why)) {
    archive_ = std::move(reader);
    fileName_ = path;
    return;
  }
  // Something else than ZIP data in front (a self-extracting stub) is accepted above; without the
  // signature and without an archive, the file is simply of another kind.
  if (!signature) throw EArchiveError(u"Unhandled Archive Type");
  Log(log::kExtract, "cannot read the archive's directory: " + why);
  if (failure == ZipReader::Failure::kNoDirectory)  // an archive cut short, mostly
    throw EArchiveError(u"Damaged archive: the archive's directory is missing or damaged");
  throw EArchiveError(u"Damaged archive: " + FromUtf8(why));
}

ExtractSummary ZipExtractor::ExtractFiles(const std::u16string& mask) {
  if (!archive_) throw EArchiveError(u"No archive is open");
  ArchiveSource& source = archive_->Source();
  const std::vector<ZipEntryInfo>& archived = archive_->Entries();
  // The entries beside the archive come after its own, read as their records would be.
  std::vector<ZipEntryInfo> withBeside;
  if (!entriesBeside_.empty()) {
    withBeside = archived;
    for (const EntryBeside& e : entriesBeside_) {
      ZipEntryInfo info;
      info.name = e.name;
      info.madeBy = e.madeBy;
      info.externalAttributes = e.externalAttributes;
      info.size = info.compressedSize = e.size;
      withBeside.push_back(std::move(info));
    }
  }
  const std::vector<ZipEntryInfo>& entries = entriesBeside_.empty() ? archived : withBeside;
  const std::size_t archivedCount = archived.size();
  InstallFileOps& ops = ops_ ? *ops_ : SystemFileOps();
  buffer_.resize(kChunkSize);

  const std::u16string baseFolder = BaseFolder();
  const std::string base = ToUtf8(NativePath(baseFolder).u16string());  // UTF-8 with native delimiters
  UniqueFd baseFd(OpenBaseFolder(base));
  if (!baseFd && errno == ENOENT && createFolders_) {
    std::error_code ec;
    std::filesystem::create_directories(NativePath(baseFolder), ec);
    baseFd.reset(OpenBaseFolder(base));
  }
  if (!baseFd) throw CannotInstall("the update", SystemErrorText(errno));
  RemoveOldCopies();
  RecoverInstallation(baseFd.get(), ops);

  // First what the archive asks for: refused entries are skipped, the rest must fit on the disk.
  struct Planned {
    EntryPlan plan;
    std::unique_ptr<OpenBeside> beside;  // for an entry beside the archive
  };
  ExtractSummary summary;
  const std::size_t count = entries.size();
  std::vector<std::optional<Planned>> planned(count);
  std::vector<std::uint64_t> sizes;
  FileStat baseInfo{};
  const bool baseKnown = !entriesBeside_.empty() && ops.Fstat(baseFd.get(), &baseInfo) == 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& stored = entries[i].name;
    if (!MatchesFileMask(FromUtf8(stored), mask)) continue;
    Planned entry;
    if (const auto refusal = PlanEntry(entries[i], restorePaths_, entry.plan)) {
      Log(log::kExtract, "skipped entry \"" + stored + "\": " + *refusal);
      ++summary.skipped;
      continue;
    }
    bool linked = false;
    if (i >= archivedCount && !entry.plan.folder) {
      // Checked before anything is staged: a file beside that cannot be installed installs nothing.
      entry.beside = std::make_unique<OpenBeside>();
      const EntryBeside& e = entriesBeside_[i - archivedCount];
      if (const auto refusal = OpenFileBeside(ops, e.file, e.size, *entry.beside)) throw CannotInstall(stored, *refusal);
      // On the installation's file system it is linked, and takes no room; elsewhere it is copied.
      linked = baseKnown && entry.beside->info.st_dev == baseInfo.st_dev;
    }
    if (!entry.plan.folder && !linked) sizes.push_back(entries[i].size);
    planned[i] = std::move(entry);
  }
  CheckSpace(ops, baseFd.get(), sizes);

  // Then every entry staged in archive order, and all committed together.
  auto transaction = std::make_unique<InstallTransaction>(baseFd.get(), ops);
  FolderCursor folders(baseFd.get(), createFolders_, ops);
  folders.Begin(transaction.get());
  // The staged data goes to disk while the next entries are inflated, so that the commit's sync of
  // the file system finds little left to write and never holds the caller's thread for long.
  WriteBehind writeBehind;
  for (std::size_t i = 0; i < count; ++i) {
    if (const auto& entry = planned[i]) {
      const EntryPlan& plan = entry->plan;
      std::string folderPath;
      const int folderFd = (plan.folder && !restorePaths_) ? baseFd.get() : folders.Open(plan.folders, folderPath);
      if (folderFd < 0) {
        std::string shown;
        for (const std::string& part : plan.folders) shown += (shown.empty() ? "" : "/") + part;
        if (!plan.folder) shown += (shown.empty() ? "" : "/") + plan.name;
        throw CannotInstall(shown, SystemErrorText(errno));
      }
      if (!plan.folder) {
        const std::string target = folders.InstalledName(folderFd, folderPath, plan.name);
        if (entry->beside)
          StageBesideEntry(*entry->beside, entries[i].size, folderFd, folderPath, target, plan, *transaction, ops,
                           buffer_, writeBehind, messages_);
        else
          StageFileEntry(source, entries[i], folderFd, folderPath, target, plan, *transaction, ops, buffer_,
                         writeBehind, messages_);
      }
      ++summary.installed;
    }
    if (progress_) progress_(static_cast<int>((i + 1) * 100 / count));
  }
  while (writeBehind.WaitOldest())
    if (messages_) messages_();
  if (!removeOldCopiesLater_) {
    transaction->Commit(messages_);
  } else {
    transaction->Commit(messages_, InstallTransaction::Tidy::kLater);
    pendingBase_ = std::move(baseFd);
    pending_ = std::move(transaction);
  }
  if (progress_) progress_(100);
  return summary;
}

std::u16string ZipExtractor::BaseFolder() const { return baseDirectory_.empty() ? u"." : baseDirectory_; }

void ZipExtractor::RemoveOldCopies() {
  if (!pending_) return;
  pending_->RemoveOldCopies(messages_);
  pending_.reset();
  pendingBase_.reset();
}

bool MatchesFileMask(std::u16string_view path, std::u16string_view mask) {
  const auto same = [](char16_t a, char16_t b) {
    if (IsPathDelimiter(a) && IsPathDelimiter(b)) return true;
    return AsciiUpper(a) == AsciiUpper(b);
  };
  // Greedy matching that backs up to the last '*' on a mismatch.
  std::size_t p = 0, m = 0;
  std::size_t starMask = std::u16string_view::npos, starPath = 0;
  while (p < path.size()) {
    if (m < mask.size() && mask[m] == u'*') {
      starMask = m++;
      starPath = p;
    } else if (m < mask.size() && (mask[m] == u'?' || same(mask[m], path[p]))) {
      ++m;
      ++p;
    } else if (starMask != std::u16string_view::npos) {
      m = starMask + 1;
      p = ++starPath;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == u'*') ++m;
  return m == mask.size();
}

}  // namespace korvanta::platform
