// Fetching only the entries of an update that differ from the installed files. The manifest beside
// the update file names each entry's content and where its whole record lies in the file; the
// installed files are compared with it, and the records that differ are fetched with byte ranges,
// each verified against the manifest as it streams in, then written with a rebuilt central
// directory as a small update file of just those entries, which installs like any other. Whatever
// cannot be trusted falls back to the whole download.
#include "mxWebUpdate.h"
#include "mxWebUpdateHttp.h"

#include "FileSystem.h"
#include "FileWriter.h"
#include "HashCache.h"
#include "Http.h"
#include "Install.h"
#include "Log.h"
#include "Manifest.h"
#include "PathRules.h"
#include "Services.h"
#include "Signing.h"
#include "Text.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

namespace {

using namespace korvanta::platform;
using korvanta::engine::kBlockSize;
using korvanta::engine::LogRequestFailure;
using korvanta::engine::ValidatorOf;

// Messages run at least this often while an installed file is hashed.
constexpr std::size_t kHashChunk = 1024 * 1024;
constexpr mode_t kPermissionBits = 0777;  // what the extractor sets from an entry's mode

// Why the incremental path cannot be trusted: the whole file is downloaded instead.
struct Fallback {
  std::string why;
};
// An Abort (or a handler's error): the download ends as a failed one, with no fallback.
struct Ended {};

// An entry's path as the installed tree holds it: its folder parts and name (empty for a folder).
struct InstalledPath {
  std::vector<std::string> folders;
  std::string name;
  bool folder = false;
};

// The installed place of an entry, where the extractor puts it (PlaceOfEntry), or nothing for an
// entry that is never compared: one the extractor refuses, a link or special file.
std::optional<InstalledPath> PlaceOf(const ManifestEntry& entry) {
  EntryPlace stored = PlaceOfEntry(entry.path);
  if (!stored.placed()) return std::nullopt;
  const mode_t type = static_cast<mode_t>(entry.mode) & S_IFMT;
  if (type != 0 && type != S_IFREG && type != S_IFDIR) return std::nullopt;
  InstalledPath place;
  place.folder = stored.folder || type == S_IFDIR;
  if (!place.folder) {
    place.name = std::move(stored.parts.back());
    stored.parts.pop_back();
  }
  place.folders = std::move(stored.parts);
  return place;
}

std::string Joined(const InstalledPath& place) {
  std::string path;
  for (const std::string& part : place.folders) (path += part) += '/';
  return path + place.name;
}

// The folders of the installed tree, opened from the installation folder one part at a time,
// never through a symbolic link. The last one stays open: archives list a folder's files together.
class InstalledTree {
 public:
  explicit InstalledTree(int baseFd) : baseFd_(baseFd) {}

  // The folder's descriptor, or -1 when it is missing or not reachable without a link.
  int Open(const std::vector<std::string>& parts) {
    if (parts.empty()) return baseFd_;
    if (folder_ && parts == parts_) return folder_.get();
    folder_.reset();
    parts_.clear();
    UniqueFd current;
    for (const std::string& part : parts) {
      UniqueFd next(::openat(current ? current.get() : baseFd_, part.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return -1;
      current = std::move(next);
    }
    parts_ = parts;
    folder_ = std::move(current);
    return folder_.get();
  }

 private:
  int baseFd_;
  std::vector<std::string> parts_;
  UniqueFd folder_;
};

// Asks the kernel to read ahead the files the comparison will hash next. Read one after another,
// each file costs the disk's latency before its first byte; a cold installation of thousands of
// files spent most of its time there. The hint starts their reads together (the files are opened,
// hinted and closed at once), a bounded number of bytes ahead of the hashing, so the page cache is
// never flooded; 256 MiB ahead keeps the disk busy while the processor hashes. Files the hash
// cache knows, or whose size tells them apart, are left alone.
class ReadAhead {
 public:
  static constexpr std::uint64_t kBytesAhead = 256u << 20;
  static constexpr std::size_t kFilesAhead = 256;

  ReadAhead(int baseFd, const std::vector<ManifestEntry>& entries, const HashCache& cache)
      : tree_(baseFd), entries_(entries), cache_(cache) {}

  // Entry `current` is about to be compared: hints the files after it, up to the bounds.
  void Before(std::size_t current) {
    if (next_ <= current) {
      next_ = current + 1;
      ahead_.clear();
      bytes_ = 0;
    }
    while (!ahead_.empty() && ahead_.front().first <= current) {
      bytes_ -= ahead_.front().second;
      ahead_.pop_front();
    }
    while (next_ < entries_.size() && bytes_ < kBytesAhead && ahead_.size() < kFilesAhead) {
      const std::size_t i = next_++;
      const std::uint64_t size = Hint(i);
      if (size == 0) continue;
      ahead_.emplace_back(i, size);
      bytes_ += size;
    }
  }

 private:
  // The bytes hinted for entry i; 0 when it needs none.
  std::uint64_t Hint(std::size_t i) {
    if (entries_[i].size == 0) return 0;
    const std::optional<InstalledPath> place = PlaceOf(entries_[i]);
    if (!place || place->folder) return 0;
    const int folderFd = tree_.Open(place->folders);
    if (folderFd < 0) return 0;
    UniqueFd fd(::openat(folderFd, place->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_size) != entries_[i].size)
      return 0;
    if (cache_.Find(Joined(*place), StampOf(info))) return 0;
    // Only a hint: a file system without it reads as before.
    (void)::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_WILLNEED);
    return entries_[i].size;
  }

  InstalledTree tree_;
  const std::vector<ManifestEntry>& entries_;
  const HashCache& cache_;
  std::size_t next_ = 0;
  std::deque<std::pair<std::size_t, std::uint64_t>> ahead_;  // entry, bytes hinted
  std::uint64_t bytes_ = 0;
};

// One piece of the update file to fetch: an entry's record, or the central directory.
struct Piece {
  ByteRange range;
  const std::string* sha256;
  const std::string* path;  // nullptr for the directory
};

}  // namespace

TmxWebUpdate::TIncrementalOutcome TmxWebUpdate::DownloadIncrementally() {
  FAborting = false;
  // Everything the steps below share; they throw Fallback or Ended to leave.
  const std::string version = ToUtf8(FProductVersion);
  const std::string manifestAddress = ToUtf8(FManifestURL);
  const auto handleMessages = [this] {
    Application().ProcessMessages();
    if (FAborting) throw Ended{};
  };
  // Sends a request; an Abort while it waited ends the run, a failure falls back.
  const auto send = [this](RequestHandle& request, const std::u16string& address, const std::string& failure) {
    const bool sent = request.Send();
    if (FAborting) throw Ended{};
    if (!sent) {
      LogRequestFailure(address, request);
      throw Fallback{failure};
    }
  };

  try {
    // 1. The manifest, in memory, bounded; no OnDownload for it.
    Manifest manifest;
    {
      std::string bytes;
      {
        InternetHandle internet(u"TmxWebUpdate");
        std::u16string objectPath;
        ConnectionHandle connection = ConnectTo(FManifestURL, FUserName, FPassword, internet, objectPath);
        RequestHandle request(connection, objectPath, IdleWait());
        send(request, FManifestURL, "the manifest " + manifestAddress + " cannot be fetched");
        if (request.Status() != 200)
          throw Fallback{"the server answered the request for the manifest " + manifestAddress + " with status " +
                         std::to_string(request.Status())};
        unsigned char buffer[64 * 1024];
        for (;;) {
          std::uint32_t got = 0;
          const bool read = request.Read(buffer, sizeof buffer, got);
          if (FAborting) throw Ended{};
          if (!read) {
            LogRequestFailure(FManifestURL, request);
            throw Fallback{"the manifest " + manifestAddress + " was cut short"};
          }
          if (got == 0) break;
          if (bytes.size() + got > kMaxManifestBytes)
            throw Fallback{"the manifest " + manifestAddress + " is larger than " + std::to_string(kMaxManifestBytes) +
                           " bytes"};
          bytes.append(reinterpret_cast<const char*>(buffer), got);
          handleMessages();
        }
      }
      std::string why;
      std::optional<ParsedManifest> parsed = ParseManifest(bytes, &why);
      bytes = std::string();
      if (!parsed) throw Fallback{"the manifest cannot be read: " + why};
      if (parsed->manifest.version != version)
        throw Fallback{"the manifest is for version \"" + parsed->manifest.version + "\", the page announces \"" +
                       version + "\""};
      if (!FPublicKey.empty()) {
        if (!VerifyManifest(*parsed, ToUtf8(FPublicKey), version))
          throw Fallback{"the manifest's signature does not verify for version \"" + version + "\""};
        // The page's signature names the archive's digest: the manifest must describe that archive.
        if (const auto refusal = SignatureRefusal(parsed->manifest.archiveSha256))
          throw Fallback{"the manifest describes another archive than the page's signature: " + *refusal};
      }
      if (const auto problem = ManifestRangeProblem(parsed->manifest))
        throw Fallback{"the manifest's ranges do not fit its archive: " + *problem};
      manifest = std::move(parsed->manifest);
    }
    if (manifest.directory.length == 0 || manifest.directory.length > kMaxDirectoryBytes)
      throw Fallback{"the manifest's central directory of " + std::to_string(manifest.directory.length) +
                     " bytes cannot be rebuilt"};

    // 2. The installed files compared with the entries.
    std::vector<std::size_t> chosen;
    UniqueFd baseFd;
    HashCache cache;
    const std::int64_t hashingBegan = Clock().WallClockNs();
    {
      const std::string base = NativePath(FInstallationFolder).string();
      baseFd.reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!baseFd) throw Fallback{"the installation folder " + base + " cannot be opened"};
      // Its recovery (at the next extraction) may put back files that look unchanged now.
      if (InstallationInterrupted(baseFd.get()))
        throw Fallback{"an interrupted installation waits for its recovery"};

      // Entries of one path, as the client's platform spells it: the last one extracted wins, so
      // comparing any one of them alone would mislead. All of them are fetched. Paths are known by
      // a 64-bit hash, 8 bytes an entry whatever the paths' length: two paths that share one are
      // both fetched, which costs bytes, never a wrong install.
      std::vector<std::size_t> keys(manifest.entries.size());  // each entry's; worked out once
      std::vector<std::size_t> sorted;
      sorted.reserve(manifest.entries.size());
      for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
        if (const std::optional<InstalledPath> place = PlaceOf(manifest.entries[i])) {
          std::vector<std::string> parts = place->folders;
          if (!place->folder) parts.push_back(place->name);
          keys[i] = std::hash<std::string>{}(PlaceKey(parts));
          sorted.push_back(keys[i]);
        }
      }
      std::sort(sorted.begin(), sorted.end());
      const auto listedOnce = [&sorted](std::size_t key) {
        const auto [first, last] = std::equal_range(sorted.begin(), sorted.end(), key);
        return last - first == 1;
      };

      cache = HashCache::Load(baseFd.get());
      InstalledTree tree(baseFd.get());
      ReadAhead readAhead(baseFd.get(), manifest.entries, cache);
      std::vector<unsigned char> buffer(kHashChunk);
      for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
        const ManifestEntry& entry = manifest.entries[i];
        const std::optional<InstalledPath> place = PlaceOf(entry);
        readAhead.Before(i);
        bool same = false;
        if (place && listedOnce(keys[i])) {
          const int folderFd = tree.Open(place->folders);
          if (place->folder) {
            same = folderFd >= 0;
          } else if (folderFd >= 0) {
            struct stat info {};
            const mode_t permissions = static_cast<mode_t>(entry.mode) & kPermissionBits;
            if (::fstatat(folderFd, place->name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
                static_cast<std::uint64_t>(info.st_size) == entry.size &&
                (permissions == 0 || (info.st_mode & 07777) == permissions)) {
              const std::string path = Joined(*place);
              const std::optional<std::string> known = cache.Find(path, StampOf(info));
              if (known) {
                same = *known == entry.sha256;
                cache.Remember(path, StampOf(info), *known);
              } else {
                UniqueFd fd(::openat(folderFd, place->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                struct stat before {};
                if (fd && ::fstat(fd.get(), &before) == 0 && S_ISREG(before.st_mode)) {
                  Sha256 hash;
                  bool whole = true;
                  for (;;) {
                    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) whole = false;
                    if (n <= 0) break;
                    hash.Update(buffer.data(), static_cast<std::size_t>(n));
                    handleMessages();
                  }
                  struct stat after {};
                  if (whole && ::fstat(fd.get(), &after) == 0) {
                    const std::string digest = hash.FinalHex();
                    same = digest == entry.sha256 && static_cast<std::uint64_t>(after.st_size) == entry.size;
                    // A file that changed while it was read is hashed again next time.
                    if (StampOf(before) == StampOf(after)) cache.Remember(path, StampOf(after), digest);
                  }
                }
              }
            }
          }
        }
        if (!same) chosen.push_back(i);
        handleMessages();
      }
    }
    Log(log::kIncremental, std::to_string(chosen.size()) + " of " + std::to_string(manifest.entries.size()) +
                               " entries differ from the installed files");

    // 3. The pieces to fetch in ascending order (records lie before the directory), and the
    // requests: adjacent pieces share one.
    std::vector<Piece> pieces;
    for (const std::size_t i : chosen)
      pieces.push_back({manifest.entries[i].record, &manifest.entries[i].recordSha256, &manifest.entries[i].path});
    pieces.push_back({manifest.directory, &manifest.directorySha256, nullptr});
    std::vector<ByteRange> requests;
    std::uint64_t total = 0;
    for (const Piece& piece : pieces) {
      if (!requests.empty() && requests.back().end() == piece.range.offset)
        requests.back().length += piece.range.length;
      else
        requests.push_back(piece.range);
      total += piece.range.length;
    }

    // 4. The ranges, each piece verified as it passes; the records go to the file, the directory
    // stays in memory until it is rebuilt for the records fetched.
    std::unique_ptr<FileWriter> file;
    try {
      file = std::make_unique<FileWriter>(DownloadDestination(FFileName), WriteMode::kViaTemporary);
    } catch (const std::system_error& e) {
      throw Fallback{"cannot create the file for the changed entries: " + std::string(e.what())};
    }
    std::string directory;
    directory.reserve(static_cast<std::size_t>(manifest.directory.length));
    std::size_t piece = 0;
    std::uint64_t pieceDone = 0;
    auto digest = std::make_unique<Sha256>();
    const auto take = [&](const unsigned char* data, std::size_t count) {
      while (count > 0) {
        const Piece& current = pieces[piece];
        const std::size_t part =
            static_cast<std::size_t>(std::min<std::uint64_t>(count, current.range.length - pieceDone));
        if (current.path)
          file->Write(data, part);
        else
          directory.append(reinterpret_cast<const char*>(data), part);
        digest->Update(data, part);
        data += part;
        count -= part;
        pieceDone += part;
        if (pieceDone == current.range.length) {
          if (digest->FinalHex() != *current.sha256)
            throw Fallback{current.path ? "the record of " + *current.path + " does not match the manifest"
                                        : std::string("the central directory does not match the manifest")};
          digest = std::make_unique<Sha256>();
          pieceDone = 0;
          ++piece;
        }
      }
    };

    SetFileSize(static_cast<std::int64_t>(total));
    SetDownloadedSize(0);
    const std::string size = std::to_string(manifest.archiveSize);
    InternetHandle internet(u"TmxWebUpdate");
    std::u16string objectPath;
    ConnectionHandle connection = ConnectTo(FUpdateURL, FUserName, FPassword, internet, objectPath);
    std::optional<std::string> validator;  // the first answer's
    for (const ByteRange& range : requests) {
      const std::string bytes = std::to_string(range.offset) + "-" + std::to_string(range.end() - 1);
      std::vector<std::string> headers{"Range: bytes=" + bytes};
      if (validator && !validator->empty()) headers.push_back("If-Range: " + *validator);
      RequestHandle request(connection, objectPath, IdleWait(), headers);
      send(request, FUpdateURL, "the request for bytes " + bytes + " failed");
      // A 200 is the whole file: not a byte of it is read here.
      if (request.Status() != 206)
        throw Fallback{"the server answered the request for bytes " + bytes + " with status " +
                       std::to_string(request.Status()) + " instead of 206"};
      const std::string expected = "bytes " + bytes + "/" + size;
      if (request.Header("Content-Range").value_or("") != expected)
        throw Fallback{"the server sent \"" + request.Header("Content-Range").value_or("") + "\" instead of \"" +
                       expected + "\""};
      std::u16string lengthText;
      if (request.QueryContentLength(lengthText) &&
          ParseInt64(lengthText) != std::optional<std::int64_t>(static_cast<std::int64_t>(range.length)))
        throw Fallback{"the answer for bytes " + bytes + " announces " + ToUtf8(lengthText) + " bytes"};
      const std::string carried = ValidatorOf(request);
      if (!validator)
        validator = carried;
      else if (carried != *validator)
        throw Fallback{"the update file changed on the server between two requests"};

      const unsigned char* block = nullptr;  // inside the request's buffer until its next read
      for (std::uint64_t left = range.length; left > 0;) {
        if (FAborting) throw Ended{};
        const auto ask = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBlockSize, left));
        const bool read = request.ReadInPlace(ask, block, FDownloadSize);
        if (FAborting) throw Ended{};
        if (!read || FDownloadSize == 0) {
          if (!read) LogRequestFailure(FUpdateURL, request);
          throw Fallback{"the answer for bytes " + bytes + " ended " + std::to_string(left) + " bytes early"};
        }
        FDownloadSize = static_cast<std::uint32_t>(std::min<std::uint64_t>(FDownloadSize, left));
        try {
          take(block, FDownloadSize);
        } catch (const std::system_error& e) {
          throw Fallback{"cannot write the changed entries: " + std::string(e.what())};
        }
        left -= FDownloadSize;
        SetDownloadedSize(FDownloadedSize64 + FDownloadSize);
        DoDownload();
        Application().ProcessMessages();
      }
    }

    std::string why;
    const std::optional<std::string> end = RebuiltDirectory(directory, manifest, chosen, &why);
    if (!end) throw Fallback{"the central directory cannot be rebuilt: " + why};
    directory = std::string();
    try {
      file->Write(reinterpret_cast<const unsigned char*>(end->data()), end->size());
      file->Commit();
    } catch (const std::system_error& e) {
      throw Fallback{"the file of the changed entries cannot be written: " + std::string(e.what())};
    }
    // Saved only now: a refused or failed update leaves the installation folder as it found it.
    if (!cache.Save(baseFd.get(), hashingBegan))
      Log(log::kIncremental, "the hash cache cannot be saved: " + SystemErrorText(errno));
    Log(log::kIncremental, "fetched " + std::to_string(total) + " of " + size + " bytes: " +
                               std::to_string(chosen.size()) + " changed entries and the central directory");
    FDownloadResult = true;
    return TIncrementalOutcome::Downloaded;
  } catch (const Fallback& fallback) {
    Log(log::kIncremental, "downloading the whole update file: " + fallback.why);
    return TIncrementalOutcome::Fallback;
  } catch (const Ended&) {
    FDownloadResult = false;
    return TIncrementalOutcome::Aborted;
  } catch (...) {
    // A handler's error ends the download as it ends a transfer: failed, without an event.
    FDownloadResult = false;
    return TIncrementalOutcome::Aborted;
  }
}
