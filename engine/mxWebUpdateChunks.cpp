// The chunk path of the incremental fetch: a large entry that differs is rebuilt from the chunks its
// installed file already holds and the few it lacks, fetched from the release's chunk packs with
// merged byte ranges. The descriptor "Update.zip.chunks" beside the archive (signed like the
// manifest) names the index "Update.chunks" and the packs; per entry its top names the groups of
// chunks, and only the leaves of groups the installed file does not hold whole are fetched.
//
// Every fetched chunk is checked against its digest before it is kept, every reused one as it is
// read back, the whole content against the manifest's digest; the content is written into the small
// archive as a stored record, or with uoEntriesBeside as a file of its own beside it (installed by a
// hard link, so its bytes are written once); either way the install stays the one all-or-nothing
// extraction. Any doubt about one entry sends it back to the entry-level path (its record fetched
// whole); a doubt after its bytes were written falls back to the whole archive.
#include "mxWebUpdateIncremental.h"

#include "mxWebUpdateHttp.h"
#include "mxWebUpdateInstalled.h"

#include "FileSystem.h"
#include "Http.h"
#include "Install.h"
#include "Log.h"
#include "PositionedIo.h"
#include "Services.h"
#include "Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
// For ZSTD_d_stableOutBuffer: a window decodes into its final buffer, not through the decoder's.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

using namespace korvanta::platform;
using namespace korvanta::engine;
using namespace korvanta::engine::incremental;

// Installed files are chunked in blocks of this size, messages handled after each.
constexpr std::size_t kChunkReadBlock = 1024 * 1024;
// The assembled content's chunks are gathered in blocks of this size, each handed to the helper
// (the whole digest and the write) at once. Small enough to be still in the cache when written:
// 4 MiB blocks cost a fifth more processor time in place. A ring of this many lets the caller run
// ahead of the helper while it writes a window.
constexpr std::size_t kAssemblyBlock = 1024 * 1024;
constexpr std::size_t kAssemblyBlocks = 8;
// A delta frame is fed to the decoder this much at a time, and what a window's bytes are digested
// in pieces of about this size as they are made or read, each while it is still in the cache.
constexpr std::size_t kFrameFeed = 16 * 1024;
constexpr std::size_t kDigestPiece = 256 * 1024;
// The buffers of the windows (the one being made, those the helpers may still digest or write),
// the old ranges and the frame. Past this, the next window waits for the helpers and frees an
// earlier window's buffer, and a window that would pass it alone is taken from its chunks, so that
// the program stays within 256 MiB (the rest of it, the decoder, the ring of blocks and the
// writer's buffers take about 45 MiB). Two windows of 64 MiB with 72 MiB of old ranges, a
// reordered pack's, fit: at a bound they just missed, every other window would free and map a
// buffer anew.
constexpr std::uint64_t kMaxWindowBuffers = 208 * 1024 * 1024;
// A delta frame larger than this is not taken (its chunks are), nor a window whose frame, output
// and old ranges together pass kMaxWindowBuffers.
constexpr std::uint64_t kMaxDeltaFrameBytes = 32 * 1024 * 1024;
// Window buffers taken in turn, as many as fit within kMaxWindowBuffers beside the largest old
// ranges and frame: a buffer is refilled only once the helpers are done with it, and with more of
// them this thread is not held by a helper that lost the processor for a moment.
constexpr std::size_t kMostWindowBuffers = 4;

std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

ChunkDigest DigestOfBytes(const unsigned char* data, std::size_t size) { return DigestOf(data, size); }

std::uint64_t OldBytesOf(const DeltaWindow& window) {
  std::uint64_t source = 0;
  for (const ByteRange& range : window.oldRanges) source += range.length;
  return source;
}

// A window the publisher made over chunks the old content holds whole, in its order: its old
// ranges are its bytes. A changed window whose ranges happen to add up to its length is found out
// by its digest.
bool IsCopyWindow(const DeltaWindow& window) {
  const std::uint64_t source = OldBytesOf(window);
  return source == window.range.length && source > 0 && source <= kMaxDeltaWindowBytes;
}

// A window decoded alone stays within the windows' buffers: a larger one is taken from its chunks.
bool WindowFits(const DeltaWindow& window) {
  const std::uint64_t source = OldBytesOf(window);
  return source <= kMaxDeltaSourceBytes && window.range.length <= kMaxDeltaWindowBytes &&
         source + window.range.length + window.frame.length <= kMaxWindowBuffers;
}

// A buffer kept from window to window, sized for the next one. One that must grow is freed first:
// grown in place, its old and new storage would be held together for a moment (up to 256 MiB for
// the old ranges' buffer).
void SizeFor(std::vector<unsigned char>& buffer, std::uint64_t size) {
  if (buffer.capacity() < size) buffer = std::vector<unsigned char>();
  buffer.resize(static_cast<std::size_t>(size));
}

}  // namespace

// A thread beside the assembly that runs the jobs handed to it in order (the whole content's digest,
// or the write, of a block the caller made and verified), so that the cores make and pass on the
// content at the same time. A job's bytes must stay as they are until WaitFor(its ticket) returns.
class TmxIncrementalFetch::InOrderThread {
 public:
  InOrderThread() {
    // Without a thread to spare (a process limit) the jobs run on the caller's, one at a time.
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
    }
  }
  InOrderThread(const InOrderThread&) = delete;
  InOrderThread& operator=(const InOrderThread&) = delete;
  ~InOrderThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      queue_.clear();  // left by a failure or an Abort: the update file goes anyway
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();  // after the job in hand: its bytes outlive the helper
  }
  // Queues a job after those posted before; its ticket tells when it ended.
  std::uint64_t Post(std::function<void()> job) {
    const std::uint64_t ticket = ++posted_;
    if (!thread_.joinable()) {
      job();
      done_ = ticket;
      return ticket;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(job));
    }
    wake_.notify_all();
    return ticket;
  }
  // Waits until the job of this ticket, and so every one before it, ended.
  void WaitFor(std::uint64_t ticket) {
    std::unique_lock<std::mutex> lock(mutex_);
    ended_.wait(lock, [this, ticket] { return done_ >= ticket; });
  }
  void Wait() { WaitFor(posted_); }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      std::function<void()> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      ++done_;
      ended_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  std::uint64_t posted_ = 0;  // the caller's
  std::uint64_t done_ = 0;
  bool stop_ = false;
  std::thread thread_;  // started once the members it uses are made
};

bool korvanta::engine::incremental::IsChunked(const ChunkDescriptor& descriptor, std::size_t index) {
  return std::any_of(descriptor.chunked.begin(), descriptor.chunked.end(),
                     [index](const ChunkedEntry& chunked) { return chunked.entry == index; });
}

std::u16string TmxIncrementalFetch::BesideArchive(const std::string& name) const {
  const std::u16string& url = owner_.FUpdateURL;
  const std::size_t slash = url.rfind(u'/');
  return url.substr(0, slash == std::u16string::npos ? 0 : slash + 1) + FromUtf8(name);
}

void TmxIncrementalFetch::FetchChunkDescriptor() {
  const std::u16string address = BesideArchive(std::string(kChunksDescriptorName));
  const std::string shown = ToUtf8(address);
  std::string bytes;
  try {
    InternetHandle internet(u"TmxWebUpdate");
    std::u16string objectPath;
    ConnectionHandle connection =
        owner_.ConnectTo(address, owner_.FUserName, owner_.FPassword, internet, objectPath);
    RequestHandle request(connection, objectPath, owner_.IdleWait());
    ++owner_.FIncrementalTally.requests;
    const bool sent = request.Send();
    if (owner_.FAborting) throw Ended{};
    if (!sent) {
      LogRequestFailure(address, request);
      Log(log::kChunks, "no chunks: the descriptor " + shown + " cannot be fetched");
      return;
    }
    // A release without chunks has none: not worth a word.
    if (request.Status() == 404 || request.Status() == 410) return;
    if (request.Status() != 200) {
      Log(log::kChunks, "no chunks: the server answered the request for " + shown + " with status " +
                            std::to_string(request.Status()));
      return;
    }
    std::vector<unsigned char> buffer(64 * 1024);
    for (;;) {
      std::uint32_t got = 0;
      const bool read = request.Read(buffer.data(), static_cast<std::uint32_t>(buffer.size()), got);
      if (owner_.FAborting) throw Ended{};
      if (!read) {
        Log(log::kChunks, "no chunks: the descriptor " + shown + " was cut short");
        return;
      }
      if (got == 0) break;
      owner_.FIncrementalTally.bytes += got;
      if (bytes.size() + got > kMaxChunksDescriptorBytes) {
        Log(log::kChunks, "no chunks: the descriptor " + shown + " is too large");
        return;
      }
      bytes.append(reinterpret_cast<const char*>(buffer.data()), got);
      HandleMessages();
    }
  } catch (const std::system_error& e) {
    Log(log::kChunks, "no chunks: " + std::string(e.what()));
    return;
  }
  std::string why;
  std::optional<ParsedChunkDescriptor> parsed = ParseChunkDescriptor(bytes, &why);
  if (!parsed) {
    Log(log::kChunks, "no chunks: the descriptor cannot be read: " + why);
    return;
  }
  if (!owner_.FPublicKey.empty() && !VerifyChunkDescriptor(*parsed, ToUtf8(owner_.FPublicKey), version_)) {
    Log(log::kChunks, "no chunks: the descriptor's signature does not verify for version \"" + version_ + "\"");
    return;
  }
  if (const auto problem = ChunkDescriptorManifestProblem(parsed->descriptor, manifest_)) {
    Log(log::kChunks, "no chunks: the descriptor does not belong with the manifest: " + *problem);
    return;
  }
  chunks_ = std::move(parsed->descriptor);
}

bool TmxIncrementalFetch::IsUnchangedChunked(std::size_t index, const InstalledPath& place, InstalledTree& tree) {
  const ManifestEntry& entry = manifest_.entries[index];
  ChunkWork work;
  work.entry = index;
  for (const ChunkedEntry& chunked : chunks_->chunked)
    if (chunked.entry == index) work.chunked = &chunked;
  const auto differs = [&] {
    workOf_[index] = work_.size() + 1;
    work_.push_back(std::move(work));
    return false;
  };
  const int folderFd = tree.Open(place.folders);
  if (folderFd < 0) return differs();
  work.fd.reset(::openat(folderFd, place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!work.fd || ::fstat(work.fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    work.fd.reset();
    return differs();
  }
  const std::string path = Joined(place);
  const FileStamp stamp = StampOf(info);
  const FileChunks* known = chunkCache_.Find(path, stamp, chunks_->sizes);
  const std::optional<std::string> cached = cache_.Find(path, stamp);
  // Unchanged by the hash cache: no chunks are needed (those known are kept for next time).
  if (cached && *cached == entry.sha256 && info.st_size >= 0 && static_cast<std::uint64_t>(info.st_size) == entry.size &&
      PermissionsMatch(entry, info)) {
    cache_.Remember(path, stamp, *cached);
    if (known) chunkCache_.Remember(path, *known);
    return true;
  }
  // A file that is exactly a delta's base needs no chunk digests: the frames make the new content.
  const auto framesOnly = [&](const ChunkDelta* delta) {
    work.delta = delta;
    work.framesOnly = true;
    cache_.Remember(path, work.installed.stamp, work.installed.sha256);
    return differs();
  };
  if (known) {
    work.installed = *known;
  } else if (const FileChunks* installedByUs = ContentChunks(path, work.fd.get(), stamp)) {
    work.installed = *installedByUs;
    work.installed.stamp = stamp;
  } else if (const ChunkDelta* delta = cached ? DeltaWholeFrom(index, &*cached) : nullptr) {
    work.installed.stamp = stamp;
    work.installed.sizes = chunks_->sizes;
    work.installed.sha256 = *cached;
    Log(log::kChunks, "the installed " + Quoted(path) + " is known by its digest: not read");
    return framesOnly(delta);
  } else {
    // Where frames alone may rebuild it, the first pass only cuts and digests the whole; the
    // chunks are digested only if the file is not that delta's base (a third of the processor
    // time of the pass, then a second pass).
    const bool deltas = !cached && DeltaWholeFrom(index, nullptr) != nullptr;
    std::vector<unsigned char> buffer(kChunkReadBlock);
    const auto between = [this] { HandleMessages(); };
    std::optional<FileChunks> cut = deltas ? CutFile(work.fd.get(), chunks_->sizes, buffer, between)
                                           : ChunkFile(work.fd.get(), chunks_->sizes, buffer, between);
    if (deltas && cut && cut->sha256 != entry.sha256) {
      if (const ChunkDelta* base = DeltaWholeFrom(index, &cut->sha256)) {
        work.installed = std::move(*cut);
        return framesOnly(base);
      }
    }
    if (!cut || (deltas && !DigestChunks(work.fd.get(), *cut, between))) {
      Log(log::kChunks, "the installed " + Quoted(path) + " changed while it was read: its chunks are not used");
      work.fd.reset();
      return differs();
    }
    work.installed = std::move(*cut);
  }
  chunkCache_.Remember(path, work.installed);
  cache_.Remember(path, work.installed.stamp, work.installed.sha256);
  if (work.installed.sha256 == entry.sha256 && PermissionsMatch(entry, info)) return true;
  return differs();
}

const FileChunks* TmxIncrementalFetch::ContentChunks(const std::string& path, int fd, const FileStamp& stamp) {
  // Only for a file whose content an earlier update rebuilt: digesting it alone is three times
  // faster than cutting it.
  if (!chunkCache_.HasContent(path, chunks_->sizes)) return nullptr;
  Sha256 hash;
  std::vector<unsigned char> buffer(kChunkReadBlock);
  for (std::uint64_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return nullptr;
    if (n == 0) break;
    hash.Update(buffer.data(), static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
    HandleMessages();
  }
  struct stat after {};
  if (::fstat(fd, &after) != 0 || !(StampOf(after) == stamp)) return nullptr;
  return chunkCache_.FindContent(path, hash.FinalHex(), chunks_->sizes);
}

void TmxIncrementalFetch::ForgetLeaves(ChunkWork& work) {
  work.top = {};
  work.match = GroupMatch();
  work.leaves = {};
}

void TmxIncrementalFetch::EntryLevelAfterAll(std::size_t work, const std::string& why) {
  ChunkWork& w = work_[work];
  if (!w.active) return;
  w.active = false;
  w.fd.reset();
  w.plan = ChunkPlan();
  w.chunksOnly = ChunkPlan();
  ForgetLeaves(w);
  Log(log::kChunks, "fetching " + Quoted(manifest_.entries[w.entry].path) + " whole: " + why);
}

void TmxIncrementalFetch::PlanChunkedEntries() {
  for (std::size_t i = 0; i < work_.size(); ++i) {
    try {
      PlanChunkedEntry(i);
    } catch (const ChunkDoubt& doubt) {
      EntryLevelAfterAll(i, doubt.why);
    }
  }
}

const ChunkDelta* TmxIncrementalFetch::DeltaWholeFrom(std::size_t entry, const std::string* sha256) const {
  for (const ChunkDelta& delta : chunks_->deltas) {
    if (delta.entry != entry || (sha256 && delta.oldSha256 != *sha256)) continue;
    // Frames alone pay where most windows are decoded anyway (content moved or rewritten): windows
    // that are copies of old ranges are made faster from the installed file's chunks, read and
    // passed on in small blocks, and those need the chunks' digests.
    // And they pay only when fewer bytes than the entry's record.
    std::uint64_t copied = 0, all = 0, frames = 0;
    bool takeable = true;
    for (const DeltaWindow& window : delta.windows) {
      takeable = takeable && WindowFits(window) && window.frame.length <= kMaxDeltaFrameBytes;
      all += window.range.length;
      frames += window.frame.length;
      if (IsCopyWindow(window)) copied += window.range.length;
    }
    if (takeable && copied <= all / 2 && frames < manifest_.entries[entry].record.length) return &delta;
  }
  return nullptr;
}

std::vector<ChunkGroup> TmxIncrementalFetch::FetchTop(std::size_t index) {
  const ChunkedEntry& chunked = *work_[index].chunked;
  // Verified by the descriptor's digest.
  std::string topBytes;
  FetchFileRanges(std::string(kChunkIndexName), chunks_->indexSize, {chunked.top},
                  [&](std::uint64_t, const unsigned char* data, std::size_t count) {
                    topBytes.append(reinterpret_cast<const char*>(data), count);
                  },
                  false);
  if (DigestHex(DigestOf(topBytes.data(), topBytes.size())) != chunked.topSha256)
    throw ChunkDoubt{"its chunk top does not match the descriptor"};
  std::string why;
  std::optional<std::vector<ChunkGroup>> top = ReadChunkTop(topBytes, *chunks_, chunked, &why);
  if (!top) throw ChunkDoubt{"its chunk top cannot be read: " + why};
  return std::move(*top);
}

void TmxIncrementalFetch::PlanFramesOnly(std::size_t index) {
  ChunkWork& work = work_[index];
  const ManifestEntry& entry = manifest_.entries[work.entry];
  const ChunkDelta& delta = *work.delta;
  work.plan = PlanOfWindows(delta, entry.size);
  if (work.plan.chunks.empty()) throw ChunkDoubt{"its delta's windows do not tile its content"};
  work.windows.assign(delta.windows.size(), true);
  work.windowSpill.assign(delta.windows.size(), 0);
  std::uint64_t frameBytes = 0;
  for (const DeltaWindow& window : delta.windows) {
    frameBytes += window.frame.length;
    // A file of another size is not the base whatever the hash cache said: found out here, the
    // entry-level path is still open.
    for (const ByteRange& range : window.oldRanges)
      if (range.end() > work.installed.stamp.size) throw ChunkDoubt{"its delta reads past the installed file"};
  }
  if (frameBytes >= entry.record.length)
    throw ChunkDoubt{"its delta (" + std::to_string(frameBytes) + " bytes) costs no less than its record (" +
                     std::to_string(entry.record.length) + " bytes)"};
  if (entry.size >= 0xFFFFFFFFu) throw ChunkDoubt{"its content is too large for a stored record without ZIP64"};
  Log(log::kChunks, Quoted(entry.path) + ": the installed file is its delta's base: " +
                        std::to_string(delta.windows.size()) + " delta windows of " + std::to_string(frameBytes) +
                        " bytes, instead of its record of " + std::to_string(entry.record.length) + " bytes");
}

void TmxIncrementalFetch::LearnChunksLate(std::size_t index) {
  ChunkWork& work = work_[index];
  const auto between = [this] { HandleMessages(); };
  if (work.installed.chunks.empty()) {
    // Only its digest was known (the hash cache): cut now, and it must still be that content.
    std::vector<unsigned char> buffer(kChunkReadBlock);
    std::optional<FileChunks> cut = ChunkFile(work.fd.get(), chunks_->sizes, buffer, between);
    if (!cut || !(cut->stamp == work.installed.stamp) || cut->sha256 != work.installed.sha256)
      throw ChunkDoubt{"the installed file changed during the update"};
    work.installed = std::move(*cut);
  } else if (!DigestChunks(work.fd.get(), work.installed, between)) {
    throw ChunkDoubt{"the installed file changed during the update"};
  }
  work.framesOnly = false;
  work.top = FetchTop(index);
  work.match = MatchGroups(work.top, work.installed);
  work.leaves.assign(work.top.size(), {});
  work.chunksOnly = PlanChunks(work.top, work.match, work.leaves, IndexLocalChunks(work.installed), *work.delta);
  if (work.chunksOnly.contradictory)
    throw ChunkDoubt{"its chunk leaves name one place of a pack for two different chunks"};
}

void TmxIncrementalFetch::PlanChunkedEntry(std::size_t index) {
  ChunkWork& work = work_[index];
  if (work.framesOnly) return PlanFramesOnly(index);
  const ManifestEntry& entry = manifest_.entries[work.entry];
  const ChunkedEntry& chunked = *work.chunked;
  work.top = FetchTop(index);
  work.match = MatchGroups(work.top, work.installed);
  work.leaves.assign(work.top.size(), {});
  for (const ChunkDelta& delta : chunks_->deltas)
    if (delta.entry == work.entry && !work.installed.chunks.empty() && delta.oldSha256 == work.installed.sha256)
      work.delta = &delta;
  // A window whose frame costs no more than the leaves it would need to weigh it against its
  // chunks is taken unread; only the leaves the plan still needs are fetched.
  std::vector<bool> framed;
  if (work.delta) framed = FramesBeforeLeaves(work.top, work.match, *work.delta, kMaxDeltaFrameBytes);
  const std::uint64_t leafBytes = FetchLeaves(index, LeavesNeeded(work.top, work.match, work.delta, framed));

  const LocalChunkIndex local = IndexLocalChunks(work.installed);
  work.plan = framed.empty() ? PlanChunks(work.match, work.leaves, local)
                             : PlanChunks(work.top, work.match, work.leaves, local, *work.delta);
  if (work.plan.contradictory) throw ChunkDoubt{"its chunk leaves name one place of a pack for two different chunks"};
  work.chunksOnly = work.plan;
  // A delta from the installed content: per window its frame or its missing chunks, the fewer bytes.
  std::uint64_t frameBytes = 0;
  if (work.delta) {
    std::vector<bool> chosen = ChooseDeltaWindows(work.plan, *work.delta);
    if (chosen.empty()) Log(log::kChunks, Quoted(entry.path) + ": its delta's windows do not fall on its chunks; not used");
    for (std::size_t w = 0; w < chosen.size(); ++w) {
      if (chosen[w] && work.delta->windows[w].frame.length > kMaxDeltaFrameBytes) chosen[w] = false;
      if (chosen[w]) frameBytes += work.delta->windows[w].frame.length;
    }
    if (frameBytes > 0) {
      work.windows = chosen;
      work.windowSpill.assign(chosen.size(), 0);
      work.plan = WithDeltaWindows(work.plan, *work.delta, chosen);
    }
  }
  // Windows taken unread cannot be given up here: a plan that would leave their bytes unmade is
  // not one (the descriptor disagrees with the top).
  if (!PlanIsComplete(work.plan)) throw ChunkDoubt{"its delta's windows do not fit its chunk top"};
  const std::uint64_t cost = chunked.top.length + leafBytes + work.plan.fetchBytes + frameBytes;
  if (cost >= entry.record.length)
    throw ChunkDoubt{"its chunks (" + std::to_string(cost) + " bytes) cost no less than its record (" +
                     std::to_string(entry.record.length) + " bytes)"};
  if (entry.size >= 0xFFFFFFFFu) throw ChunkDoubt{"its content is too large for a stored record without ZIP64"};
  // Without a window taken unread no leaf can be needed late: the top and leaves are let go.
  if (PlanIsComplete(work.chunksOnly)) ForgetLeaves(work);
  // Bytes in windows taken unread are pieces, not chunks: only the known chunks are counted.
  const auto known = std::count_if(work.plan.chunks.begin(), work.plan.chunks.end(),
                                   [](const PlannedChunk& chunk) { return chunk.known; });
  Log(log::kChunks, Quoted(entry.path) + ": " + std::to_string(work.plan.fetch.size()) + " of " +
                        std::to_string(known) + " known chunks fetched, " +
                        std::to_string(work.plan.fetchBytes) + " bytes in " + std::to_string(work.plan.Requests()) +
                        " ranges, leaves of " + std::to_string(leafBytes) + " bytes" +
                        (frameBytes ? ", and " + std::to_string(std::count(work.windows.begin(), work.windows.end(), true)) +
                                          " delta windows of " + std::to_string(frameBytes) + " bytes"
                                    : std::string()) +
                        ", instead of its record of " + std::to_string(entry.record.length) + " bytes");
}

std::uint64_t TmxIncrementalFetch::FetchLeaves(std::size_t index, const std::vector<bool>& groups) {
  ChunkWork& work = work_[index];
  const std::vector<ChunkGroup>& top = work.top;
  std::vector<std::size_t> wanted;  // by where their leaves lie
  std::vector<ByteRange> ranges;
  std::uint64_t bytes = 0;
  for (std::size_t g = 0; g < top.size() && g < groups.size(); ++g)
    if (groups[g]) {
      wanted.push_back(g);
      ranges.push_back(top[g].leaf);
      bytes += top[g].leaf.length;
    }
  std::sort(wanted.begin(), wanted.end(), [&](std::size_t a, std::size_t b) { return top[a].leaf.offset < top[b].leaf.offset; });
  std::size_t next = 0;  // the first wanted leaf not yet complete
  std::string leafBytes;
  std::string why;
  FetchFileRanges(
      std::string(kChunkIndexName), chunks_->indexSize, MergeRanges(std::move(ranges)),
      [&](std::uint64_t offset, const unsigned char* data, std::size_t count) {
        while (count > 0 && next < wanted.size()) {
          const ChunkGroup& group = top[wanted[next]];
          const std::uint64_t at = offset;
          if (at + count <= group.leaf.offset + leafBytes.size()) return;  // a gap before the leaf
          if (at < group.leaf.offset + leafBytes.size()) {
            const auto skip = static_cast<std::size_t>(group.leaf.offset + leafBytes.size() - at);
            data += skip;
            count -= skip;
            offset += skip;
          }
          const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count, group.leaf.length - leafBytes.size()));
          leafBytes.append(reinterpret_cast<const char*>(data), take);
          data += take;
          count -= take;
          offset += take;
          if (leafBytes.size() < group.leaf.length) return;
          // Leaves that share bytes (one leaf named twice) are taken from the same bytes, each
          // checked against its own group: the top may name one leaf for two different groups.
          const ByteRange shared = group.leaf;
          const ChunkDigest leafDigest = DigestOf(leafBytes.data(), leafBytes.size());
          for (; next < wanted.size() && top[wanted[next]].leaf == shared; ++next) {
            const ChunkGroup& named = top[wanted[next]];
            if (leafDigest != named.leafSha256) throw ChunkDoubt{"a chunk leaf does not match its top"};
            const bool last = wanted[next] + 1 == top.size();
            auto records = ReadChunkLeaf(leafBytes, *chunks_, named, last, &why);
            if (!records) throw ChunkDoubt{"a chunk leaf cannot be read: " + why};
            work.leaves[wanted[next]] = std::move(*records);
          }
          leafBytes.clear();
        }
      },
      false);
  if (next != wanted.size()) throw ChunkDoubt{"its chunk leaves overlap or were not all fetched"};
  return bytes;
}

void TmxIncrementalFetch::FetchLateLeaves(std::size_t index, const std::vector<bool>& failed) {
  ChunkWork& work = work_[index];
  const std::vector<bool> missing = LeavesMissingIn(work.top, work.match, work.leaves, *work.delta, failed);
  if (std::find(missing.begin(), missing.end(), true) == missing.end()) return;
  const std::uint64_t bytes = FetchLeaves(index, missing);
  Log(log::kChunks, Quoted(manifest_.entries[work.entry].path) + ": " + std::to_string(bytes) +
                        " bytes of chunk leaves fetched late, for windows now made from their chunks");
  work.chunksOnly = PlanChunks(work.top, work.match, work.leaves, IndexLocalChunks(work.installed), *work.delta);
  if (work.chunksOnly.contradictory)
    throw ChunkDoubt{"its chunk leaves name one place of a pack for two different chunks"};
}

void TmxIncrementalFetch::FetchChunks() {
  std::uint64_t planned = manifest_.directory.length;
  for (const std::size_t i : chosen_)
    if (workOf_.empty() || workOf_[i] == 0 || !work_[workOf_[i] - 1].active) planned += manifest_.entries[i].record.length;
  for (const ChunkWork& work : work_) {
    if (!work.active) continue;
    planned += work.plan.fetchBytes;
    for (std::size_t w = 0; w < work.windows.size(); ++w)
      if (work.windows[w]) planned += work.delta->windows[w].frame.length;
  }
  owner_.SetFileSize(static_cast<std::int64_t>(planned));
  owner_.SetDownloadedSize(0);
  for (std::size_t i = 0; i < work_.size(); ++i) {
    if (!work_[i].active) continue;
    try {
      FetchChunksOf(i);
    } catch (const ChunkDoubt& doubt) {
      // What it fetched stays counted: those bytes came over the wire; its record comes on top.
      EntryLevelAfterAll(i, doubt.why);
    }
  }
}

std::uint64_t TmxIncrementalFetch::SpillAppend(const unsigned char* data, std::size_t size) {
  if (!spill_) {
    // Beside the update file, on its disk; a file without a name, gone with the run.
    const std::filesystem::path folder = NativePath(owner_.FTargetFolder.empty() ? u"./" : owner_.FTargetFolder);
    spill_.reset(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!spill_) {
      char name[] = "/tmp/korvanta-chunks-XXXXXX";
      spill_.reset(::mkostemp(name, O_CLOEXEC));
      if (spill_) ::unlink(name);
    }
    if (!spill_) throw ChunkDoubt{"no file for the fetched chunks: " + SystemErrorText(errno)};
  }
  const std::uint64_t at = spillSize_;
  if (size > 0 && !WriteExactly(spill_.get(), data, size, at))
    throw ChunkDoubt{"the fetched chunks cannot be kept: " + SystemErrorText(errno)};
  spillSize_ += size;
  return at;
}

void TmxIncrementalFetch::FetchChunksOf(std::size_t index) {
  ChunkWork& work = work_[index];
  if (std::find(work.windows.begin(), work.windows.end(), true) != work.windows.end()) FetchDeltaWindows(index);
  if (work.plan.fetch.empty()) return;
  SpillAppend(nullptr, 0);  // the file made
  work.spillBase = spillSize_;
  spillSize_ += work.plan.spillBytes;
  std::vector<std::size_t> all(work.plan.fetch.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  FetchPackChunks(work.plan, all, work.plan.packs, true, [&](std::size_t fetched, const unsigned char* bytes) {
    const FetchedChunk& chunk = work.plan.fetch[fetched];
    if (!WriteExactly(spill_.get(), bytes, chunk.record.size, work.spillBase + chunk.spillOffset))
      throw ChunkDoubt{"the fetched chunks cannot be kept: " + SystemErrorText(errno)};
  });
}

void TmxIncrementalFetch::FetchPackChunks(const ChunkPlan& plan, const std::vector<std::size_t>& which,
                                          const std::vector<PackRanges>& packs, bool counted,
                                          const std::function<void(std::size_t, const unsigned char*)>& take) {
  ZSTD_DCtx* const dctx = ZSTD_createDCtx();
  if (!dctx) throw ChunkDoubt{"no zstd decoder"};
  struct Free {
    ZSTD_DCtx* d;
    ~Free() { ZSTD_freeDCtx(d); }
  } freeLater{dctx};
  std::vector<unsigned char> stored;
  std::vector<unsigned char> plain;
  std::size_t next = 0;  // the chunk of `which` the next bytes belong to
  for (const PackRanges& pack : packs) {
    const ChunkPack& described = chunks_->packs.at(pack.pack);
    FetchFileRanges(
        "chunks/" + described.sha256 + ".pack", described.size, pack.ranges,
        [&](std::uint64_t offset, const unsigned char* data, std::size_t count) {
          while (count > 0 && next < which.size()) {
            const FetchedChunk& chunk = plan.fetch[which[next]];
            if (chunk.record.pack != pack.pack) throw ChunkDoubt{"the chunks' order does not follow their packs"};
            const std::uint64_t want = chunk.record.packOffset + stored.size();
            if (offset + count <= want) return;  // a gap between chunks
            if (offset < want) {
              const auto skip = static_cast<std::size_t>(want - offset);
              data += skip;
              count -= skip;
              offset += skip;
            } else if (offset > want) {
              throw ChunkDoubt{"chunks overlap in pack " + std::to_string(pack.pack)};
            }
            const auto part =
                static_cast<std::size_t>(std::min<std::uint64_t>(count, chunk.record.storedSize - stored.size()));
            stored.insert(stored.end(), data, data + part);
            data += part;
            count -= part;
            offset += part;
            if (stored.size() < chunk.record.storedSize) return;
            const unsigned char* bytes = stored.data();
            if (chunk.record.codec == ChunkCodec::kZstd) {
              plain.resize(chunk.record.size);
              const std::size_t made = ZSTD_decompressDCtx(dctx, plain.data(), plain.size(), stored.data(), stored.size());
              if (ZSTD_isError(made) || made != chunk.record.size)
                throw ChunkDoubt{"a chunk of pack " + std::to_string(pack.pack) + " does not decompress"};
              bytes = plain.data();
            } else if (chunk.record.storedSize != chunk.record.size) {
              throw ChunkDoubt{"a raw chunk's stored size is not its size"};
            }
            if (DigestOfBytes(bytes, chunk.record.size) != chunk.record.digest)
              throw ChunkDoubt{"a chunk of pack " + std::to_string(pack.pack) + " does not match its digest"};
            take(which[next], bytes);
            stored.clear();
            ++next;
          }
        },
        counted);
  }
  if (next != which.size()) throw ChunkDoubt{"not every chunk was fetched"};
}

void TmxIncrementalFetch::FetchFileRanges(
    const std::string& name, std::uint64_t fileSize, const std::vector<ByteRange>& ranges,
    const std::function<void(std::uint64_t, const unsigned char*, std::size_t)>& sink, bool counted) {
  if (ranges.empty()) return;
  const std::u16string address = BesideArchive(name);
  InternetHandle internet(u"TmxWebUpdate");
  std::u16string objectPath;
  ConnectionHandle connection = owner_.ConnectTo(address, owner_.FUserName, owner_.FPassword, internet, objectPath);
  for (const ByteRange& range : ranges) {
    if (range.length == 0 || range.end() > fileSize) throw ChunkDoubt{"a range beyond " + name};
    const std::string bytes = std::to_string(range.offset) + "-" + std::to_string(range.end() - 1);
    RequestHandle request(connection, objectPath, owner_.IdleWait(), {"Range: bytes=" + bytes});
    ++owner_.FIncrementalTally.requests;
    const bool sent = request.Send();
    if (owner_.FAborting) throw Ended{};
    if (!sent) {
      LogRequestFailure(address, request);
      throw ChunkDoubt{"the request for bytes " + bytes + " of " + name + " failed"};
    }
    // A range of the whole file may be answered with the whole file: a server may ignore a Range
    // header, and the bytes are the same (every piece of them is verified as before).
    const bool whole = request.Status() == 200 && range.offset == 0 && range.length == fileSize;
    if (request.Status() != 206 && !whole)
      throw ChunkDoubt{"the server answered the request for bytes " + bytes + " of " + name + " with status " +
                       std::to_string(request.Status()) + " instead of 206"};
    const std::string expected = "bytes " + bytes + "/" + std::to_string(fileSize);
    const std::string contentRange = request.Header("Content-Range").value_or("");
    if (!whole && contentRange != expected)
      throw ChunkDoubt{"the server sent \"" + contentRange + "\" instead of \"" + expected + "\" for " + name};
    const unsigned char* block = nullptr;
    std::uint32_t got = 0;
    std::uint64_t offset = range.offset;
    for (std::uint64_t left = range.length; left > 0;) {
      if (owner_.FAborting) throw Ended{};
      const auto ask = static_cast<std::uint32_t>(std::min<std::uint64_t>(kBlockSize, left));
      const bool read = request.ReadInPlace(ask, block, got);
      if (owner_.FAborting) throw Ended{};
      if (!read || got == 0) {
        if (!read) LogRequestFailure(address, request);
        throw ChunkDoubt{"the answer for bytes " + bytes + " of " + name + " ended early"};
      }
      got = static_cast<std::uint32_t>(std::min<std::uint64_t>(got, left));
      owner_.FIncrementalTally.bytes += got;
      sink(offset, block, got);
      offset += got;
      left -= got;
      if (counted) {
        counted_ += got;
        owner_.FDownloadSize = got;
        owner_.SetDownloadedSize(counted_);
        owner_.DoDownload();
      }
      HandleMessages();
    }
  }
}

void TmxIncrementalFetch::AssembleChunkedEntries() {
  for (std::size_t i = 0; i < work_.size(); ++i)
    if (work_[i].active) AssembleChunkedEntry(i);
  spill_.reset();
}

std::unique_ptr<FileWriter> TmxIncrementalFetch::CreateEntryBeside(const ManifestEntry& entry, std::u16string& path) {
  const std::u16string folder = EntriesBesideFolder(owner_.FFileName);
  path = folder + u"/" + FromUtf8(std::to_string(beside_.size()));
  try {
    if (beside_.empty()) std::filesystem::create_directory(NativePath(folder));
    // Reached without following a link, as the update file is; it takes its name once verified.
    // Written past the cache: nothing here reads it back, and the install's sync then finds its
    // bytes on the disk already.
    return std::make_unique<FileWriter>(owner_.DownloadDestination(path), WriteMode::kViaTemporary, WritePath::kDirect);
  } catch (const std::system_error& e) {
    throw Fallback{"cannot create the file of " + Quoted(entry.path) + " beside the update file: " + e.what()};
  }
}

void TmxIncrementalFetch::KeepEntryBeside(std::size_t index, FileWriter& file, std::u16string path) {
  const ManifestEntry& entry = manifest_.entries[index];
  std::string why;
  const std::optional<CentralFacts> facts = CentralFactsOf(directory_, manifest_, index, &why);
  if (!facts) throw Fallback{"the entry " + Quoted(entry.path) + " cannot be written beside the update file: " + why};
  try {
    file.Commit();
  } catch (const std::system_error& e) {
    throw Fallback{"cannot write the changed entries: " + std::string(e.what())};
  }
  beside_.push_back({entry.path, std::move(path), entry.size, facts->madeBy, facts->externalAttributes});
}

void TmxIncrementalFetch::AssembleChunkedEntry(std::size_t index) {
  ChunkWork& work = work_[index];
  const ManifestEntry& entry = manifest_.entries[work.entry];
  std::string why;
  const bool beside = owner_.FOptions.Contains(uoEntriesBeside);
  const std::optional<std::string> header =
      beside ? std::string() : StoredLocalHeader(directory_, manifest_, work.entry, &why);
  if (!header) throw Fallback{"the entry " + Quoted(entry.path) + " cannot be written stored: " + why};
  // Refused before the content is made, not after.
  if (beside && !CentralFactsOf(directory_, manifest_, work.entry, &why))
    throw Fallback{"the entry " + Quoted(entry.path) + " cannot be written beside the update file: " + why};
  // The installed file must still be the one whose chunks were planned.
  if (!work.installed.chunks.empty() || work.framesOnly) {
    struct stat info {};
    if (!work.fd || ::fstat(work.fd.get(), &info) != 0 || !(StampOf(info) == work.installed.stamp))
      throw Fallback{"the installed " + Quoted(entry.path) + " changed during the update"};
  }
  std::u16string besidePath;
  const std::unique_ptr<FileWriter> besideFile = beside ? CreateEntryBeside(entry, besidePath) : nullptr;
  FileWriter& out = besideFile ? *besideFile : *file_;
  try {
    out.Write(reinterpret_cast<const unsigned char*>(header->data()), header->size());
  } catch (const std::system_error& e) {
    throw Fallback{"cannot write the changed entries: " + std::string(e.what())};
  }
  // The content goes out in blocks: a block of chunks gathered from the installed file and the
  // fetched ones, or a window. This thread makes each block and verifies it (chunk by chunk, or by
  // its window's digest); only then does one helper take the whole content's digest over it and
  // another write it, each in order, while this thread makes the next ones: a ring of small
  // blocks and a few window buffers, each refilled once both helpers' jobs on it ended. Apart,
  // the digest goes on while the write waits for the disk.
  Sha256 whole;
  std::atomic<bool> writeFailed{false};
  std::exception_ptr writeFailure;  // set once, before writeFailed
  struct Tickets {
    std::uint64_t digest = 0, write = 0;
  };
  std::vector<unsigned char> blocks[kAssemblyBlocks];
  Tickets blockJob[kAssemblyBlocks];
  std::size_t filling = 0;  // the block being gathered
  std::vector<unsigned char> old;  // a window's old ranges
  std::vector<unsigned char> windows[kMostWindowBuffers];
  Tickets windowJob[kMostWindowBuffers];
  std::size_t windowNext = 0;  // the window buffer to make the next window in: the one longest free
  std::size_t windowBuffers = 1;
  {
    std::uint64_t longest = 0, mostOld = 0, mostFrame = 0;
    for (std::size_t w = 0; w < work.windows.size(); ++w)
      if (work.windows[w]) {
        const DeltaWindow& window = work.delta->windows[w];
        longest = std::max(longest, window.range.length);
        mostOld = std::max(mostOld, OldBytesOf(window));
        mostFrame = std::max(mostFrame, window.frame.length);
      }
    while (windowBuffers < kMostWindowBuffers &&
           (windowBuffers + 1) * longest + mostOld + mostFrame <= kMaxWindowBuffers)
      ++windowBuffers;
    // Sized once for the largest: a buffer grown for a longer window would be freed and mapped
    // anew, its pages cleared again (on a virtual machine, each page a trip to the host).
    if (windowBuffers > 1 || longest + mostOld + mostFrame <= kMaxWindowBuffers) {
      for (std::size_t b = 0; b < windowBuffers; ++b) windows[b].reserve(static_cast<std::size_t>(longest));
      old.reserve(static_cast<std::size_t>(mostOld));
    }
  }
  // Last: gone first, when no job can reach the buffers above any more.
  InOrderThread digester;
  InOrderThread writer;
  const auto waitFor = [&](const Tickets& tickets) {
    digester.WaitFor(tickets.digest);
    writer.WaitFor(tickets.write);
  };
  const auto checkWritten = [&] {
    if (!writeFailed.load(std::memory_order_acquire)) return;
    std::string failure = "unknown error";
    try {
      std::rethrow_exception(writeFailure);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
    }
    throw Fallback{"cannot write the changed entries: " + failure};
  };
  const auto passOn = [&](const unsigned char* data, std::size_t size) {
    checkWritten();
    Tickets tickets;
    tickets.digest = digester.Post([&whole, data, size] { whole.Update(data, size); });
    tickets.write = writer.Post([&out, &writeFailed, &writeFailure, data, size] {
      if (writeFailed.load(std::memory_order_relaxed)) return;  // the content is lost anyway
      // Whatever it throws is the caller's to raise: out of the thread it would end the program.
      try {
        out.Write(data, size);
      } catch (...) {
        writeFailure = std::current_exception();
        writeFailed.store(true, std::memory_order_release);
      }
    });
    return tickets;
  };
  const auto writeBlock = [&] {
    std::vector<unsigned char>& block = blocks[filling];
    if (block.empty()) return;
    blockJob[filling] = passOn(block.data(), block.size());
    filling = (filling + 1) % kAssemblyBlocks;
    waitFor(blockJob[filling]);
    blocks[filling].clear();
    HandleMessages();
  };
  std::uint64_t written = 0;
  std::size_t windowAt = 0;  // the delta window around `written`
  for (std::size_t c = 0; c < work.plan.chunks.size();) {
    const PlannedChunk& chunk = work.plan.chunks[c];
    while (windowAt < work.windows.size() && work.delta->windows[windowAt].range.end() <= written) ++windowAt;
    // A window taken makes all its bytes, those of the installed file's chunks within it too:
    // they are neither read nor digested one by one, its digest covers them.
    if (windowAt < work.windows.size() && work.windows[windowAt]) {
      writeBlock();
      const DeltaWindow& w = work.delta->windows[windowAt];
      const ByteRange& range = w.range;
      if (range.offset != written) throw Fallback{"a delta window of " + Quoted(entry.path) + " starts inside a chunk"};
      // Made in the buffer longest free while the helpers may still take the windows before from
      // the others. Should the buffers with the old ranges and the frame pass the bound (windows
      // of unlike sizes), it waits for the helpers and frees the others, oldest first.
      // Counted as decoded even where it may be copied: a copy whose digest fails is decoded.
      const std::size_t into = windowNext;
      const auto held = [&] {
        std::uint64_t bytes = std::max<std::uint64_t>(old.capacity(), OldBytesOf(w)) +
                              std::max<std::uint64_t>(windows[into].capacity(), range.length) + w.frame.length;
        for (std::size_t b = 0; b < windowBuffers; ++b)
          if (b != into) bytes += windows[b].capacity();
        return bytes;
      };
      for (std::size_t k = 1; k < windowBuffers && held() > kMaxWindowBuffers; ++k) {
        const std::size_t other = (into + k) % windowBuffers;
        waitFor(windowJob[other]);
        windows[other] = std::vector<unsigned char>();
      }
      waitFor(windowJob[into]);
      // Still past it (one buffer, grown for an earlier window of other sizes): this window's own
      // buffers are made to its measure.
      if (held() > kMaxWindowBuffers) {
        windows[into] = std::vector<unsigned char>();
        if (old.capacity() > OldBytesOf(w)) old = std::vector<unsigned char>();
      }
      std::vector<unsigned char>& window = windows[into];
      try {
        DecodeWindow(index, windowAt, window, old);
      } catch (const ChunkDoubt& doubt) {
        Log(log::kChunks, "delta window " + std::to_string(windowAt) + " of " + Quoted(entry.path) +
                              " taken from its chunks: " + doubt.why);
        old = std::vector<unsigned char>();  // room for what the chunks' fetch holds meanwhile
        WindowFromChunks(index, windowAt, window);
      }
      windowJob[into] = passOn(window.data(), window.size());
      windowNext = (into + 1) % windowBuffers;
      HandleMessages();
      // The plan's chunks the window made, which must end where it ends.
      std::uint64_t end = written;
      for (; c < work.plan.chunks.size() && end < range.end(); ++c) end += work.plan.chunks[c].size;
      if (end != range.end()) throw Fallback{"a delta window of " + Quoted(entry.path) + " ends inside a chunk"};
      written = end;
      continue;
    }
    if (chunk.windowed || !chunk.known)
      throw Fallback{"a chunk of " + Quoted(entry.path) + " lies in no delta window taken"};
    // A block holds at most kAssemblyBlock bytes (one larger chunk alone), so the ring's storage
    // stays what it says.
    if (!blocks[filling].empty() && blocks[filling].size() + chunk.size > kAssemblyBlock) writeBlock();
    std::vector<unsigned char>& block = blocks[filling];
    if (block.empty()) block.reserve(std::max<std::size_t>(kAssemblyBlock, chunk.size));
    const std::size_t at = block.size();
    block.resize(at + chunk.size);
    if (chunk.local) {
      if (!ReadExactly(work.fd.get(), block.data() + at, chunk.size, chunk.localOffset))
        throw Fallback{"the installed " + Quoted(entry.path) + " cannot be read"};
      if (DigestOfBytes(block.data() + at, chunk.size) != chunk.digest) InstalledChunkIsNot(entry);
    } else {
      const FetchedChunk& fetched = work.plan.fetch[chunk.fetched];
      if (!ReadExactly(spill_.get(), block.data() + at, chunk.size, work.spillBase + fetched.spillOffset))
        throw Fallback{"the fetched chunks cannot be read back"};
    }
    written += chunk.size;
    ++c;
    if (block.size() >= kAssemblyBlock) writeBlock();
  }
  writeBlock();
  digester.Wait();
  writer.Wait();
  checkWritten();
  if (written != entry.size || whole.FinalHex() != entry.sha256)
    throw Fallback{"the content assembled for " + Quoted(entry.path) + " does not match the manifest"};
  if (besideFile) KeepEntryBeside(work.entry, *besideFile, std::move(besidePath));
  else assembledLength_[work.entry] = header->size() + written;
  work.fd.reset();
  // Its frames are decoded: no window can need a leaf late any more.
  ForgetLeaves(work);
  // Windows taken before their leaves were read leave chunks unknown: the next update cuts the file.
  if (std::any_of(work.plan.chunks.begin(), work.plan.chunks.end(), [](const PlannedChunk& c) { return !c.known; })) return;
  // The next update finds the new file's chunks by its digest, without cutting it.
  FileChunks content;
  content.sizes = chunks_->sizes;
  content.sha256 = entry.sha256;
  content.stamp.size = entry.size;
  content.chunks.reserve(work.plan.chunks.size());
  for (const PlannedChunk& chunk : work.plan.chunks) content.chunks.push_back({chunk.digest, chunk.size});
  if (const std::optional<InstalledPath> place = PlaceOf(entry)) chunkCache_.RememberContent(Joined(*place), std::move(content));
}

void TmxIncrementalFetch::InstalledChunkIsNot(const ManifestEntry& entry) {
  // The chunk lists came from the cache under a stamp the file still has, but not from its bytes:
  // forgotten on disk now, or every later update would plan from them again.
  if (const std::optional<InstalledPath> place = PlaceOf(entry)) {
    chunkCache_.Forget(Joined(*place));
    if (!chunkCache_.Save(baseFd_.get(), hashingBegan_))
      Log(log::kChunks, "the chunk cache cannot be saved: " + SystemErrorText(errno));
  }
  throw Fallback{"a chunk of the installed " + Quoted(entry.path) + " is not the one it was"};
}

void TmxIncrementalFetch::WindowFromChunks(std::size_t index, std::size_t window, std::vector<unsigned char>& out) {
  ChunkWork& work = work_[index];
  const ManifestEntry& entry = manifest_.entries[work.entry];
  const ByteRange& range = work.delta->windows[window].range;
  // The window may have been taken before the leaves of its groups were read: they come first.
  std::vector<bool> failed(work.windows.size());
  failed[window] = true;
  try {
    if (work.framesOnly) LearnChunksLate(index);
    FetchLateLeaves(index, failed);
  } catch (const ChunkDoubt& doubt) {
    throw Fallback{"a delta window of " + Quoted(entry.path) + " cannot be taken from its chunks: " + doubt.why};
  }
  SizeFor(out, range.length);
  // The window's chunks as the plan without windows has them: from the installed file, or fetched
  // now (each once, copied to every place it fills).
  const ChunkPlan& plan = work.chunksOnly;
  std::map<std::size_t, std::vector<std::size_t>> places;  // per fetched chunk: its places in `out`
  std::uint64_t at = 0;
  for (const PlannedChunk& chunk : plan.chunks) {
    if (at + chunk.size <= range.offset) {
      at += chunk.size;
      continue;
    }
    if (at >= range.end()) break;
    if (at < range.offset || at + chunk.size > range.end())
      throw Fallback{"a delta window of " + Quoted(entry.path) + " does not fall on its chunks"};
    if (!chunk.known) throw Fallback{"a delta window of " + Quoted(entry.path) + " has chunks still unknown"};
    const auto place = static_cast<std::size_t>(at - range.offset);
    if (chunk.local) {
      if (!ReadExactly(work.fd.get(), out.data() + place, chunk.size, chunk.localOffset))
        throw Fallback{"the installed " + Quoted(entry.path) + " cannot be read"};
      if (DigestOfBytes(out.data() + place, chunk.size) != chunk.digest) InstalledChunkIsNot(entry);
    } else {
      // The bytes fetched for it are its record's: never copied into a place of another size.
      if (plan.fetch[chunk.fetched].record.size != chunk.size)
        throw Fallback{"a delta window of " + Quoted(entry.path) + " names a chunk of two sizes"};
      places[chunk.fetched].push_back(place);
    }
    at += chunk.size;
  }
  if (places.empty()) return;
  std::vector<std::size_t> which;  // in the plan's fetch order: by pack, then offset
  std::map<std::uint32_t, std::vector<ByteRange>> ranges;
  for (const auto& [fetched, unused] : places) {
    which.push_back(fetched);
    const ChunkRecord& record = plan.fetch[fetched].record;
    ranges[record.pack].push_back({record.packOffset, record.storedSize});
  }
  std::vector<PackRanges> packs;
  for (auto& [pack, wanted] : ranges) packs.push_back({pack, MergeRanges(std::move(wanted))});
  try {
    FetchPackChunks(plan, which, packs, false, [&](std::size_t fetched, const unsigned char* bytes) {
      const std::uint32_t size = plan.fetch[fetched].record.size;
      for (const std::size_t place : places[fetched]) std::memcpy(out.data() + place, bytes, size);
    });
  } catch (const ChunkDoubt& doubt) {
    throw Fallback{"a delta window of " + Quoted(entry.path) + " cannot be taken from its chunks: " + doubt.why};
  }
}

void TmxIncrementalFetch::FetchDeltaWindows(std::size_t index) {
  ChunkWork& work = work_[index];
  const ChunkDelta& delta = *work.delta;
  // The frames are only kept here (in the spill file): each decodes while the content is
  // assembled, straight into the update file, so no decoded window is written twice.
  std::vector<bool> fetched(work.windows.size());
  std::vector<std::size_t> taken;  // the chosen windows in order; their frames ascend
  std::vector<ByteRange> frames;
  for (std::size_t w = 0; w < work.windows.size(); ++w) {
    if (!work.windows[w]) continue;
    const DeltaWindow& window = delta.windows[w];
    if (!WindowFits(window)) {
      Log(log::kChunks, "delta window " + std::to_string(w) + " of " + Quoted(manifest_.entries[work.entry].path) +
                            " taken from its chunks: the window is too large");
      continue;
    }
    taken.push_back(w);
    frames.push_back(window.frame);
  }
  std::size_t next = 0;
  std::uint64_t got = 0;  // of the next frame
  const std::string name = "deltas/" + delta.sha256 + ".zst";
  try {
    if (!taken.empty()) SpillAppend(nullptr, 0);  // the file made
    FetchFileRanges(
        name, delta.size, MergeRanges(frames),
        [&](std::uint64_t offset, const unsigned char* data, std::size_t count) {
          while (count > 0 && next < taken.size()) {
            const ByteRange& want = delta.windows[taken[next]].frame;
            const std::uint64_t at = want.offset + got;
            if (offset + count <= at) return;
            if (offset < at) {
              const auto skip = static_cast<std::size_t>(at - offset);
              data += skip;
              count -= skip;
              offset += skip;
            }
            // A frame's pieces follow each other in the spill file: nothing else is kept meanwhile.
            if (got == 0) work.windowSpill[taken[next]] = spillSize_;
            const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(count, want.length - got));
            SpillAppend(data, take);
            data += take;
            count -= take;
            offset += take;
            got += take;
            if (got < want.length) return;
            fetched[taken[next]] = true;
            got = 0;
            ++next;
          }
        },
        true);
  } catch (const ChunkDoubt& doubt) {
    Log(log::kChunks, "the delta of " + Quoted(manifest_.entries[work.entry].path) +
                          " cannot be fetched, its windows are taken from their chunks: " + doubt.why);
  }
  if (fetched != work.windows) {
    std::vector<bool> failed(work.windows.size());
    for (std::size_t w = 0; w < failed.size(); ++w) failed[w] = work.windows[w] && !fetched[w];
    const std::uint64_t planned = work.plan.fetchBytes;
    if (work.framesOnly) LearnChunksLate(index);
    FetchLateLeaves(index, failed);
    work.windows = fetched;
    work.plan = WithDeltaWindows(work.chunksOnly, delta, fetched);
    if (!PlanIsComplete(work.plan)) throw ChunkDoubt{"a failed delta window's chunks are not all known"};
    const ManifestEntry& entry = manifest_.entries[work.entry];
    if (work.plan.fetchBytes >= entry.record.length)
      throw ChunkDoubt{"the chunks of its failed delta windows (" + std::to_string(work.plan.fetchBytes) +
                       " bytes) cost no less than its record (" + std::to_string(entry.record.length) + " bytes)"};
    // The chunks the late plan adds are counted as they come: the total grows by them, so the
    // progress never passes it.
    if (work.plan.fetchBytes > planned)
      owner_.SetFileSize(owner_.TotalBytes() + static_cast<std::int64_t>(work.plan.fetchBytes - planned));
  }
}

bool TmxIncrementalFetch::CopyWindow(std::size_t index, std::size_t window, std::vector<unsigned char>& out) {
  ChunkWork& work = work_[index];
  const DeltaWindow& w = work.delta->windows[window];
  if (!IsCopyWindow(w)) return false;
  SizeFor(out, w.range.length);
  Sha256 digest;
  // Digested piece by piece as read, while each piece is still in the cache.
  std::size_t at = 0;
  for (const ByteRange& range : w.oldRanges) {
    if (range.end() > work.installed.stamp.size) return false;
    for (std::uint64_t done = 0; done < range.length;) {
      const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(kDigestPiece, range.length - done));
      unsigned char* const piece = out.data() + at;
      if (!ReadExactly(work.fd.get(), piece, size, range.offset + done)) return false;
      digest.Update(piece, size);
      at += size;
      done += size;
    }
  }
  if (digest.FinalHex() == w.sha256) return true;
  Log(log::kChunks, "delta window " + std::to_string(window) + " of " + Quoted(manifest_.entries[work.entry].path) +
                        " is not the concatenation of its old ranges: decoded from its frame");
  return false;
}

void TmxIncrementalFetch::DecodeWindow(std::size_t index, std::size_t window, std::vector<unsigned char>& out,
                                       std::vector<unsigned char>& old) {
  ChunkWork& work = work_[index];
  const DeltaWindow& w = work.delta->windows[window];
  if (CopyWindow(index, window, out)) return;
  std::vector<unsigned char> frame(static_cast<std::size_t>(w.frame.length));
  if (!ReadExactly(spill_.get(), frame.data(), frame.size(), work.windowSpill[window]))
    throw ChunkDoubt{"its frame cannot be read back"};
  // The old ranges, from the installed file whose digest the delta starts from, into a buffer
  // kept from window to window: made anew, its pages would be cleared and mapped for each one.
  std::uint64_t source = 0;
  for (const ByteRange& range : w.oldRanges) source += range.length;
  if (!WindowFits(w)) throw ChunkDoubt{"the window is too large"};
  if (old.size() < source) SizeFor(old, source);
  unsigned char* const prefix = old.data();
  std::size_t at = 0;
  for (const ByteRange& range : w.oldRanges) {
    if (range.end() > work.installed.stamp.size || !ReadExactly(work.fd.get(), prefix + at, range.length, range.offset))
      throw ChunkDoubt{"its old bytes cannot be read"};
    at += static_cast<std::size_t>(range.length);
  }
  // While it decodes, the window holds its frame (at most 32 MiB), its old ranges (128 MiB) and
  // its output (64 MiB): within 256 MiB with the decoder's few hundred KiB and the gathered blocks.
  ZSTD_DCtx* const dctx = ZSTD_createDCtx();
  if (!dctx) throw ChunkDoubt{"no zstd decoder"};
  struct Free {
    ZSTD_DCtx* d;
    ~Free() { ZSTD_freeDCtx(d); }
  } freeLater{dctx};
  if (ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, kMaxDeltaWindowLog)) ||
      (source > 0 && ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, prefix, static_cast<std::size_t>(source)))))
    throw ChunkDoubt{"the decoder refuses its old bytes"};
  SizeFor(out, w.range.length);
  Sha256 digest;
  // Decoded straight into `out` (no copy through the decoder's own window), fed a little input
  // at a time so that each piece that came out is digested while it is still in the cache.
  const bool stable = !ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1));
  if (stable) {
    ZSTD_inBuffer input{frame.data(), 0, 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    std::size_t digested = 0;
    for (std::size_t left = 1; left != 0;) {
      if (input.pos == input.size) {
        if (input.size == frame.size()) throw ChunkDoubt{"its frame is cut short"};
        input.size = std::min(frame.size(), input.size + kFrameFeed);
      }
      const std::size_t before = input.pos + output.pos;
      left = ZSTD_decompressStream(dctx, &output, &input);
      if (ZSTD_isError(left)) throw ChunkDoubt{"its frame does not decode"};
      if (left != 0 && input.pos + output.pos == before && input.pos < input.size)
        throw ChunkDoubt{"its frame does not decode"};  // no step forward: never loop on it
      if (output.pos - digested >= kDigestPiece || (left == 0 && output.pos > digested)) {
        digest.Update(out.data() + digested, output.pos - digested);
        digested = output.pos;
      }
      if (left != 0 && output.pos == output.size) throw ChunkDoubt{"its frame makes more than the window"};
    }
    if (input.pos != frame.size() || output.pos != out.size()) throw ChunkDoubt{"its frame does not decode to the window"};
  } else {
    const std::size_t made = ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(made) || made != out.size()) throw ChunkDoubt{"its frame does not decode"};
    digest.Update(out.data(), out.size());
  }
  if (digest.FinalHex() != w.sha256) throw ChunkDoubt{"it does not match its digest"};
}
