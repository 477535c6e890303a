// Fetching only the entries of an update that differ from the installed files. The manifest beside
// the update file names each entry's content and where its whole record lies in the file; the
// installed files are compared with it, and the records that differ are fetched with byte ranges,
// each verified against the manifest as it streams in, then written with a rebuilt central
// directory as a small update file of just those entries, which installs like any other. Whatever
// cannot be trusted falls back to the whole download.
#include "mxWebUpdateIncremental.h"

#include "mxWebUpdateHttp.h"
#include "mxWebUpdateInstalled.h"

#include "FileSystem.h"
#include "Http.h"
#include "Install.h"
#include "Log.h"
#include "Services.h"
#include "Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <system_error>

namespace {

using namespace korvanta::platform;
using namespace korvanta::engine;
using namespace korvanta::engine::incremental;

// Messages run at least this often while an installed file is hashed.
constexpr std::size_t kHashChunk = 1024 * 1024;
// The manifest is read in blocks of this size, messages handled after each.
constexpr std::size_t kManifestChunk = 64 * 1024;
// Masking drops the file-type bits and setuid, setgid and sticky: an entry mode of 0100755 keeps
// 0755.
constexpr mode_t kPermissionBits = 0777;  // what the extractor sets from an entry's mode

// The text of the exception being handled, for the log.
std::string CaughtText() {
  // Only meaningful inside a catch handler: rethrowing the exception being handled lets the typed
  // catch reach its what(); with none active, the bare throw would call std::terminate.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// A masked mode of zero means the manifest names no permissions, so any installed mode passes;
// otherwise the installed file's low twelve bits must equal it exactly. For 0644, an installed
// 0100644 matches, but 04644 or 0664 does not.
bool korvanta::engine::incremental::PermissionsMatch(const ManifestEntry& entry, const struct stat& info) {
  const mode_t permissions = static_cast<mode_t>(entry.mode) & kPermissionBits;
  return permissions == 0 || (info.st_mode & 07777) == permissions;
}

// One fetch object per call, bound to this updater, which receives the entries beside the archive,
// the tally and the result.
TmxWebUpdate::TIncrementalOutcome TmxWebUpdate::DownloadIncrementally() { return TmxIncrementalFetch(*this).Run(); }

TmxIncrementalFetch::TmxIncrementalFetch(TmxWebUpdate& owner)
    : owner_(owner), version_(ToUtf8(owner.FProductVersion)), manifestAddress_(ToUtf8(owner.FManifestURL)) {}

// The stages run in a fixed order: chunk planning and fetching need the chosen entries, PlanRanges
// skips entries assembled from chunks, and WriteSmallArchive needs every verified record. Any
// stage throws Fallback to ask for the whole download or Ended when aborted; only the success path
// hands FEntriesBeside to the owner.
TmxIncrementalFetch::Outcome TmxIncrementalFetch::Run() {
  // Reset so an abort or tally from an earlier call does not end or skew this one.
  owner_.FAborting = false;
  owner_.FIncrementalTally = {};
  try {
    CheckManifest(FetchManifest());
    FetchChunkDescriptor();
    ChooseDifferingEntries();
    PlanChunkedEntries();
    FetchChunks();
    PlanRanges();
    FetchPieces();
    AssembleChunkedEntries();
    WriteSmallArchive();
    owner_.FEntriesBeside = std::move(beside_);
    owner_.FDownloadResult = true;
    return Outcome::Downloaded;
  } catch (const Fallback& fallback) {
    // FDownloadResult is left untouched here: the outcome alone tells the caller to fetch the
    // whole file.
    Log(log::kIncremental, "downloading the whole update file: " + fallback.why);
    DropEntriesBeside();
    owner_.FIncrementalTally.fellBack = true;
    return Outcome::Fallback;
  } catch (const Ended&) {
    DropEntriesBeside();
    owner_.FDownloadResult = false;
    return Outcome::Aborted;
  } catch (...) {
    // A handler's error ends the download as it ends a transfer: failed, without an event.
    Log(log::kIncremental, "the download ended on an error: " + CaughtText());
    // Other exceptions end like an abort, but with their text in the log.
    DropEntriesBeside();
    owner_.FDownloadResult = false;
    return Outcome::Aborted;
  }
}

// Both lists are emptied before the folder is removed, so neither this object nor the owner still
// names files that are about to go; a failed removal is only logged.
void TmxIncrementalFetch::DropEntriesBeside() {
  beside_.clear();
  owner_.FEntriesBeside.clear();
  // Before anything else is written: no file of an archive that will not be installed outlives it.
  if (!RemoveEntriesBeside(owner_.FFileName))
    Log(log::kIncremental, "cannot remove " + ToUtf8(EntriesBesideFolder(owner_.FFileName)));
}

// Events handled here may set FAborting through an Abort, which becomes Ended so every stage
// unwinds through Run.
void TmxIncrementalFetch::HandleMessages() {
  Application().ProcessMessages();
  if (owner_.FAborting) throw Ended{};
}

// Each request counts in the tally, even one that fails. The abort check comes before the failure
// check, so an abort during sending ends as Aborted, not as Fallback.
void TmxIncrementalFetch::Send(RequestHandle& request, const std::u16string& address, const std::string& failure) {
  ++owner_.FIncrementalTally.requests;
  const bool sent = request.Send();
  if (owner_.FAborting) throw Ended{};
  if (!sent) {
    LogRequestFailure(address, request);
    throw Fallback{failure};
  }
}

// A read of zero bytes ends the manifest; the size test runs before the append, so the buffer
// never exceeds kMaxManifestBytes, and a manifest of exactly that size is kept.
std::string TmxIncrementalFetch::FetchManifest() {
  InternetHandle internet(u"TmxWebUpdate");
  std::u16string objectPath;
  ConnectionHandle connection =
      owner_.ConnectTo(owner_.FManifestURL, owner_.FUserName, owner_.FPassword, internet, objectPath);
  RequestHandle request(connection, objectPath, owner_.IdleWait());
  Send(request, owner_.FManifestURL, "the manifest " + manifestAddress_ + " cannot be fetched");
  if (request.Status() != 200)
    throw Fallback{"the server answered the request for the manifest " + manifestAddress_ + " with status " +
                   std::to_string(request.Status())};
  std::string bytes;
  std::vector<unsigned char> buffer(kManifestChunk);
  for (;;) {
    std::uint32_t got = 0;
    const bool read = request.Read(buffer.data(), static_cast<std::uint32_t>(buffer.size()), got);
    if (owner_.FAborting) throw Ended{};
    if (!read) {
      LogRequestFailure(owner_.FManifestURL, request);
      throw Fallback{"the manifest " + manifestAddress_ + " was cut short"};
    }
    if (got == 0) return bytes;
    // Counted before the size test, so the tally includes a block that is then refused.
    owner_.FIncrementalTally.bytes += got;
    if (bytes.size() + got > kMaxManifestBytes)
      throw Fallback{"the manifest " + manifestAddress_ + " is larger than " + std::to_string(kMaxManifestBytes) +
                     " bytes"};
    bytes.append(reinterpret_cast<const char*>(buffer.data()), got);
    HandleMessages();
  }
}

// Checks run cheapest first: parse, the version the page announces, then, only when a public key
// is set, the signature and the archive digest the page's signature names, then the ranges against
// the archive. The copy of the text is released once parsed.
void TmxIncrementalFetch::CheckManifest(std::string bytes) {
  std::string why;
  std::optional<ParsedManifest> parsed = ParseManifest(bytes, &why);
  bytes = std::string();
  if (!parsed) throw Fallback{"the manifest cannot be read: " + why};
  if (parsed->manifest.version != version_)
    throw Fallback{"the manifest is for version \"" + parsed->manifest.version + "\", the page announces \"" +
                   version_ + "\""};
  if (!owner_.FPublicKey.empty()) {
    if (!VerifyManifest(*parsed, ToUtf8(owner_.FPublicKey), version_))
      throw Fallback{"the manifest's signature does not verify for version \"" + version_ + "\""};
    // The page's signature names the archive's digest: the manifest must describe that archive.
    if (const auto refusal = owner_.SignatureRefusal(parsed->manifest.archiveSha256))
      throw Fallback{"the manifest describes another archive than the page's signature: " + *refusal};
  }
  if (const auto problem = ManifestRangeProblem(parsed->manifest))
    throw Fallback{"the manifest's ranges do not fit its archive: " + *problem};
  manifest_ = std::move(parsed->manifest);
  // The central directory is held whole in memory while fetched and rebuilt, so an empty or
  // oversized one ends the attempt.
  if (manifest_.directory.length == 0 || manifest_.directory.length > kMaxDirectoryBytes)
    throw Fallback{"the manifest's central directory of " + std::to_string(manifest_.directory.length) +
                   " bytes cannot be rebuilt"};
}

void TmxIncrementalFetch::OpenInstallation() {
  const std::string base = NativePath(owner_.FInstallationFolder).string();
  // Later lookups go through this descriptor, relative to the folder opened here.
  baseFd_.reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!baseFd_) throw Fallback{"the installation folder " + base + " cannot be opened"};
  // Its recovery (at the next extraction) may put back files that look unchanged now.
  if (InstallationInterrupted(baseFd_.get())) throw Fallback{"an interrupted installation waits for its recovery"};
}

void TmxIncrementalFetch::ChooseDifferingEntries() {
  // Taken before any file is hashed and passed to both cache saves.
  hashingBegan_ = Clock().WallClockNs();
  OpenInstallation();
  // Entries whose path several entries share are always chosen, so a file placed twice is never
  // judged by one entry alone.
  const std::vector<bool> placedOnce = PlacedOnce(manifest_.entries);
  cache_ = HashCache::Load(baseFd_.get());
  if (chunks_) {
    chunkCache_ = ChunkCache::Load(baseFd_.get());
    // Zero means no chunk work for the entry; otherwise the value is the index into work_ plus
    // one.
    workOf_.assign(manifest_.entries.size(), 0);
  }
  InstalledTree tree(baseFd_.get());
  ReadAhead readAhead(baseFd_.get(), manifest_.entries, cache_);
  hashBuffer_.resize(kHashChunk);
  for (std::size_t i = 0; i < manifest_.entries.size(); ++i) {
    const ManifestEntry& entry = manifest_.entries[i];
    const std::optional<InstalledPath> place = PlaceOf(entry);
    readAhead.Before(i);
    // The chunk comparison applies only to a single-placed regular file that the chunk descriptor
    // covers; everything else is compared whole.
    const bool chunked = chunks_ && place && placedOnce[i] && !place->folder && IsChunked(*chunks_, i);
    if (!place || !placedOnce[i] || !(chunked ? IsUnchangedChunked(i, *place, tree) : IsUnchanged(entry, *place, tree)))
      chosen_.push_back(i);
    HandleMessages();
  }
  // Swapping in an empty vector frees the one-megabyte buffer rather than just emptying it.
  hashBuffer_ = std::vector<unsigned char>();
  Log(log::kIncremental, std::to_string(chosen_.size()) + " of " + std::to_string(manifest_.entries.size()) +
                             " entries differ from the installed files");
}

// A folder entry counts as unchanged once its folders open. A file must be a regular file, not
// followed through a link, with the manifest's size and permissions before any digest is
// consulted. A cache hit under the same path and stamp is used without reading the file.
bool TmxIncrementalFetch::IsUnchanged(const ManifestEntry& entry, const InstalledPath& place, InstalledTree& tree) {
  const int folderFd = tree.Open(place.folders);
  if (folderFd < 0) return false;
  if (place.folder) return true;
  struct stat info {};
  if (::fstatat(folderFd, place.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) != entry.size || !PermissionsMatch(entry, info))
    return false;
  const std::string path = Joined(place);
  if (const std::optional<std::string> known = cache_.Find(path, StampOf(info))) {
    cache_.Remember(path, StampOf(info), *known);
    return *known == entry.sha256;
  }
  return HashMatches(folderFd, place, entry);
}

// O_NOFOLLOW refuses a link and O_NONBLOCK keeps the open from waiting on a FIFO put there since
// the fstatat; the fstat then checks again that it is a regular file.
bool TmxIncrementalFetch::HashMatches(int folderFd, const InstalledPath& place, const ManifestEntry& entry) {
  UniqueFd fd(::openat(folderFd, place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat before {};
  if (!fd || ::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
  Sha256 hash;
  for (;;) {
    const ssize_t n = ::read(fd.get(), hashBuffer_.data(), hashBuffer_.size());
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    hash.Update(hashBuffer_.data(), static_cast<std::size_t>(n));
    HandleMessages();
  }
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return false;
  const std::string digest = hash.FinalHex();
  // A file that changed while it was read is hashed again next time.
  if (StampOf(before) == StampOf(after)) cache_.Remember(Joined(place), StampOf(after), digest);
  // The size is checked again after reading, as the file may have grown since the first check.
  return digest == entry.sha256 && static_cast<std::uint64_t>(after.st_size) == entry.size;
}

// Pieces keep the order of chosen_, with the central directory last. Touching pieces share one
// request: a piece at 100 of length 50 ends at 150, so a piece at 150 of length 30 widens the
// request to 100 with length 80. Requests keep the pieces' order, which Take relies on.
void TmxIncrementalFetch::PlanRanges() {
  for (const std::size_t i : chosen_) {
    // Entries whose chunk work is active are assembled from chunks, not fetched as records.
    if (!workOf_.empty() && workOf_[i] != 0 && work_[workOf_[i] - 1].active) continue;  // assembled
    const ManifestEntry& entry = manifest_.entries[i];
    pieces_.push_back({entry.record, &entry.recordSha256, &entry.path});
  }
  // A null path sends the directory's bytes to memory in Take, not to the file.
  pieces_.push_back({manifest_.directory, &manifest_.directorySha256, nullptr});
  for (const Piece& piece : pieces_) {
    if (!requests_.empty() && requests_.back().end() == piece.range.offset)
      requests_.back().length += piece.range.length;
    else
      requests_.push_back(piece.range);
    total_ += piece.range.length;
  }
}

void TmxIncrementalFetch::FetchPieces() {
  try {
    file_ = std::make_unique<FileWriter>(owner_.DownloadDestination(owner_.FFileName), WriteMode::kViaTemporary);
  } catch (const std::system_error& e) {
    throw Fallback{"cannot create the file for the changed entries: " + std::string(e.what())};
  }
  directory_.reserve(static_cast<std::size_t>(manifest_.directory.length));
  digest_ = std::make_unique<Sha256>();
  // Progress runs from counted_, the bytes counted before this stage, up to counted_ plus total_.
  owner_.SetFileSize(static_cast<std::int64_t>(counted_ + total_));
  owner_.SetDownloadedSize(counted_);
  InternetHandle internet(u"TmxWebUpdate");
  std::u16string objectPath;
  ConnectionHandle connection =
      owner_.ConnectTo(owner_.FUpdateURL, owner_.FUserName, owner_.FPassword, internet, objectPath);
  // One connection serves every range request, in order.
  for (const ByteRange& range : requests_) FetchRange(connection, objectPath, range);
}

void TmxIncrementalFetch::FetchRange(ConnectionHandle& connection, const std::u16string& objectPath,
                                     const ByteRange& range) {
  // The Range end is inclusive: offset 100, length 80 gives 100-179.
  const std::string bytes = std::to_string(range.offset) + "-" + std::to_string(range.end() - 1);
  std::vector<std::string> headers{"Range: bytes=" + bytes};
  // After the first answer, If-Range makes a changed file answer 200, which CheckRangeAnswer
  // refuses; an empty validator is not sent.
  if (validator_ && !validator_->empty()) headers.push_back("If-Range: " + *validator_);
  RequestHandle request(connection, objectPath, owner_.IdleWait(), headers);
  Send(request, owner_.FUpdateURL, "the request for bytes " + bytes + " failed");
  CheckRangeAnswer(request, range, bytes);

  const unsigned char* block = nullptr;  // inside the request's buffer until its next read
  // An alias of the owner's field, so DoDownload sees the size of each block as it is taken.
  std::uint32_t& got = owner_.FDownloadSize;
  for (std::uint64_t left = range.length; left > 0;) {
    if (owner_.FAborting) throw Ended{};
    const auto ask = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBlockSize, left));
    const bool read = request.ReadInPlace(ask, block, got);
    if (owner_.FAborting) throw Ended{};
    // Zero bytes before the range is complete counts as a cut-short answer, as does a failed read.
    if (!read || got == 0) {
      if (!read) LogRequestFailure(owner_.FUpdateURL, request);
      throw Fallback{"the answer for bytes " + bytes + " ended " + std::to_string(left) + " bytes early"};
    }
    // Bytes beyond the range are never passed to Take.
    got = static_cast<std::uint32_t>(std::min<std::uint64_t>(got, left));
    owner_.FIncrementalTally.bytes += got;
    try {
      Take(block, got);
    } catch (const std::system_error& e) {
      throw Fallback{"cannot write the changed entries: " + std::string(e.what())};
    }
    left -= got;
    owner_.SetDownloadedSize(owner_.FDownloadedSize64 + got);
    owner_.DoDownload();
    // Also the last block's pass: an Abort there must not let the small archive be written.
    HandleMessages();
  }
}

// Content-Range must read exactly, for example, "bytes 100-179/" followed by the archive's size,
// which refuses another range or an archive of another size. Content-Length is checked only when
// present. The first answer's validator, even an empty one, binds every later answer.
void TmxIncrementalFetch::CheckRangeAnswer(RequestHandle& request, const ByteRange& range, const std::string& bytes) {
  // A 200 is the whole file: not a byte of it is read here.
  if (request.Status() != 206)
    throw Fallback{"the server answered the request for bytes " + bytes + " with status " +
                   std::to_string(request.Status()) + " instead of 206"};
  const std::string expected = "bytes " + bytes + "/" + std::to_string(manifest_.archiveSize);
  const std::string contentRange = request.Header("Content-Range").value_or("");
  if (contentRange != expected)
    throw Fallback{"the server sent \"" + contentRange + "\" instead of \"" + expected + "\""};
  std::u16string lengthText;
  if (request.QueryContentLength(lengthText) &&
      ParseInt64(lengthText) != std::optional<std::int64_t>(static_cast<std::int64_t>(range.length)))
    throw Fallback{"the answer for bytes " + bytes + " announces " + ToUtf8(lengthText) + " bytes"};
  const std::string carried = ValidatorOf(request);
  if (!validator_)
    validator_ = carried;
  else if (carried != *validator_)
    throw Fallback{"the update file changed on the server between two requests"};
}

// A block may span pieces. With pieces of 50 and 30 bytes and a block of 70 at the start of the
// first, 50 bytes finish the first piece, whose digest is checked and reset, and 20 begin the
// second, leaving pieceDone_ at 20. Each piece is verified alone, the moment its last byte
// arrives.
void TmxIncrementalFetch::Take(const unsigned char* data, std::size_t count) {
  while (count > 0) {
    const Piece& current = pieces_[piece_];
    const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(count, current.range.length - pieceDone_));
    if (current.path)
      file_->Write(data, part);
    else
      directory_.append(reinterpret_cast<const char*>(data), part);
    digest_->Update(data, part);
    data += part;
    count -= part;
    pieceDone_ += part;
    if (pieceDone_ < current.range.length) continue;
    if (digest_->FinalHex() != *current.sha256)
      throw Fallback{current.path ? "the record of " + *current.path + " does not match the manifest"
                                  : std::string("the central directory does not match the manifest")};
    digest_ = std::make_unique<Sha256>();
    pieceDone_ = 0;
    ++piece_;
  }
}

// Records come first in the order Take wrote them, then entries assembled from chunks with their
// assembled lengths; assembled entries with no length recorded are the ones written beside the
// archive.
void TmxIncrementalFetch::WriteSmallArchive() {
  std::string why;
  // The fetched records first, in the order they were written, then the assembled entries.
  std::vector<RebuiltEntry> layout;
  std::vector<RebuiltEntry> assembled;
  for (const std::size_t i : chosen_) {
    if (!workOf_.empty() && workOf_[i] != 0 && work_[workOf_[i] - 1].active) {
      // An entry written beside the archive is not in it.
      if (const auto length = assembledLength_.find(i); length != assembledLength_.end())
        assembled.push_back({i, length->second, true});
    } else
      layout.push_back({i, manifest_.entries[i].record.length, false});
  }
  layout.insert(layout.end(), assembled.begin(), assembled.end());
  const std::optional<std::string> end = RebuiltDirectoryOf(directory_, manifest_, layout, &why);
  if (!end) throw Fallback{"the central directory cannot be rebuilt: " + why};
  // The fetched directory is no longer needed once the rebuilt one exists.
  directory_ = std::string();
  try {
    file_->Write(reinterpret_cast<const unsigned char*>(end->data()), end->size());
    // Nothing under the destination name exists until this commit succeeds.
    file_->Commit();
  } catch (const std::system_error& e) {
    throw Fallback{"the file of the changed entries cannot be written: " + std::string(e.what())};
  }
  // Saved only now: a refused or failed update leaves the installation folder as it found it.
  if (!cache_.Save(baseFd_.get(), hashingBegan_))
    Log(log::kIncremental, "the hash cache cannot be saved: " + SystemErrorText(errno));
  if (chunks_ && !chunkCache_.Save(baseFd_.get(), hashingBegan_))
    Log(log::kChunks, "the chunk cache cannot be saved: " + SystemErrorText(errno));
  Log(log::kIncremental, "fetched " + std::to_string(counted_ + total_) + " of " + std::to_string(manifest_.archiveSize) +
                             " bytes: " + std::to_string(chosen_.size()) + " changed entries (" +
                             std::to_string(beside_.size()) + " beside the archive) and the central directory");
}
