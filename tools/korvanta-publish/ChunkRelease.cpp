#include "ChunkRelease.h"

#include "Publisher.h"
#include "Signing.h"
#include "Text.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace korvanta::publish {

namespace fs = std::filesystem;
namespace p = korvanta::platform;
using p::ByteRange;
using p::ChunkDigest;

namespace {

// New chunks: on the bench's packs level 3 stores 1.2 % more than level 19 at six times its speed
// (docs/PERFORMANCE.md), and a first release compresses every chunk.
constexpr int kChunkLevel = 3;
// A window with changed chunks: small (the changed chunks and what lies between them), so a
// higher level costs little; level 19 saves under 1 % more on the bench's data.
constexpr int kDeltaLevel = 9;
// A window all of whose chunks the old content holds: the client copies them from its own file and
// never fetches this frame, which is only one long match of its prefix; the fastest level makes it.
constexpr int kMatchedWindowLevel = 1;
// Changed regions closer than this share a window: fewer frames and descriptor lines, and the
// matched bytes between them cost only their match.
constexpr std::uint64_t kClusterGap = 4 * 1024 * 1024;
// Fine cuts, to find where the old content holds the bytes of changed chunks: an asset moved
// between others keeps no chunk whole when it spans only a few chunks, since the cuts around it
// resynchronise only a chunk or two after its ends.
constexpr p::ChunkSizes kFineSizes{64, 256, 4096};
// The old chunks no new chunk matches that are cut finely, at most: beyond it (a rewritten file)
// the windows compress against their neighbours' old bytes only.
constexpr std::uint64_t kMaxFineBytes = 256 * 1024 * 1024;

[[noreturn]] void Fail(const std::string& what) { throw PublishError(what); }

std::string ReadWhole(const fs::path& path, std::uintmax_t limit) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) Fail("cannot read " + path.string() + ": " + ec.message());
  if (size > limit) Fail(path.string() + " is larger than " + std::to_string(limit) + " bytes");
  std::ifstream in(path, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  if (!in.good() && !in.eof()) Fail("cannot read " + path.string());
  return bytes;
}

std::string HexOf(std::string_view bytes) { return p::DigestHex(p::DigestOf(bytes.data(), bytes.size())); }

// A whole file mapped read-only.
class Mapped {
 public:
  explicit Mapped(const fs::path& path) {
    p::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0) Fail("cannot read " + path.string() + ": " + std::strerror(errno));
    stamp_ = p::StampOf(info);
    size_ = static_cast<std::size_t>(info.st_size);
    if (size_ == 0) return;
    void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (at == MAP_FAILED) Fail("cannot map " + path.string() + ": " + std::strerror(errno));
    data_ = static_cast<const char*>(at);
    ::madvise(at, size_, MADV_SEQUENTIAL);
  }
  ~Mapped() {
    if (data_) ::munmap(const_cast<char*>(data_), size_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  std::string_view bytes() const { return {data_ ? data_ : "", size_}; }
  const p::FileStamp& stamp() const { return stamp_; }

 private:
  p::FileStamp stamp_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

struct CCtxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};
using CCtx = std::unique_ptr<ZSTD_CCtx, CCtxFree>;
using DCtx = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

void Check(std::size_t code, const char* what) {
  if (ZSTD_isError(code)) Fail(std::string(what) + ": " + ZSTD_getErrorName(code));
}

struct DigestHash {
  std::size_t operator()(const ChunkDigest& d) const {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// A file written in one pass and then named by its own SHA-256.
class DigestNamedFile {
 public:
  explicit DigestNamedFile(fs::path temp) : temp_(std::move(temp)) {
    out_.open(temp_, std::ios::binary | std::ios::trunc);
    if (!out_) Fail("cannot write " + temp_.string());
  }
  void Write(std::string_view bytes) {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    hash_.Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    size_ += bytes.size();
  }
  std::uint64_t Size() const { return size_; }
  // Closes the file as <folder>/<sha256><suffix>; returns the digest.
  std::string Finish(const fs::path& folder, const std::string& suffix) {
    out_.close();
    if (!out_) Fail("cannot write " + temp_.string());
    const std::string sha = hash_.FinalHex();
    fs::rename(temp_, folder / (sha + suffix));
    return sha;
  }

 private:
  fs::path temp_;
  std::ofstream out_;
  p::Sha256 hash_;
  std::uint64_t size_ = 0;
};

// ---- earlier releases ----

struct OldChunk {
  ChunkDigest digest{};
  std::uint64_t offset = 0;  // in the old content
  std::uint32_t size = 0, storedSize = 0;
  std::size_t pack = 0;  // into OldRelease::packs
  std::uint64_t packOffset = 0;
  p::ChunkCodec codec = p::ChunkCodec::kRaw;
};

struct OldEntry {
  std::string sha256;
  std::uint64_t size = 0;
  std::vector<OldChunk> chunks;
};

struct OldRelease {
  fs::path folder;
  std::string version;
  std::vector<p::ChunkPack> packs;
  std::map<std::string, OldEntry> entries;  // by path
};

fs::path PackPath(const fs::path& folder, const std::string& sha) { return folder / "chunks" / (sha + ".pack"); }

OldRelease LoadRelease(const fs::path& folder, const std::string& publicKey) {
  const std::string where = " of the earlier release in " + folder.string();
  std::string why;
  const auto parsed = p::ParseChunkDescriptor(
      ReadWhole(folder / p::kChunksDescriptorName, p::kMaxChunksDescriptorBytes), &why);
  if (!parsed) Fail("the chunk descriptor" + where + " does not read: " + why);
  const p::ChunkDescriptor& d = parsed->descriptor;
  if (!p::VerifyChunkDescriptor(*parsed, publicKey, d.version))
    Fail("the chunk descriptor" + where + " is not signed with this key for its version");
  const auto manifest = p::ParseManifest(ReadWhole(folder / kUpdateManifest, p::kMaxManifestBytes), &why);
  if (!manifest) Fail("the manifest" + where + " does not read: " + why);
  if (const auto problem = p::ChunkDescriptorManifestProblem(d, manifest->manifest)) Fail(*problem + where);
  const std::string index = ReadWhole(folder / p::kChunkIndexName, std::uint64_t{1} << 32);
  if (index.size() != d.indexSize || HexOf(index) != d.indexSha256)
    Fail("the chunk index" + where + " is not the one its descriptor names");

  OldRelease release{folder, d.version, d.packs, {}};
  for (const p::ChunkPack& pack : d.packs) {
    std::error_code ec;
    if (fs::file_size(PackPath(folder, pack.sha256), ec) != pack.size || ec)
      Fail("the pack " + PackPath(folder, pack.sha256).string() + where + " is missing or of another size");
  }
  for (const p::ChunkedEntry& c : d.chunked) {
    const std::string_view top = std::string_view(index).substr(c.top.offset, c.top.length);
    if (HexOf(top) != c.topSha256) Fail("a top" + where + " does not match its digest");
    const auto groups = p::ReadChunkTop(top, d, c, &why);
    if (!groups) Fail("a top" + where + " does not read: " + why);
    OldEntry entry{c.sha256, c.size, {}};
    std::uint64_t offset = 0;
    for (std::size_t g = 0; g < groups->size(); ++g) {
      const p::ChunkGroup& group = (*groups)[g];
      const std::string_view leaf = std::string_view(index).substr(group.leaf.offset, group.leaf.length);
      if (p::DigestOf(leaf.data(), leaf.size()) != group.leafSha256) Fail("a leaf" + where + " does not match its digest");
      const auto chunks = p::ReadChunkLeaf(leaf, d, group, g + 1 == groups->size(), &why);
      if (!chunks) Fail("a leaf" + where + " does not read: " + why);
      for (const p::ChunkRecord& r : *chunks) {
        entry.chunks.push_back({r.digest, offset, r.size, r.storedSize, r.pack, r.packOffset, r.codec});
        offset += r.size;
      }
    }
    release.entries[manifest->manifest.entries[static_cast<std::size_t>(c.entry)].path] = std::move(entry);
  }
  return release;
}

// The earlier releases named, oldest first; a folder without a descriptor stands for its
// subfolders that hold one.
std::vector<OldRelease> LoadReleases(const std::vector<fs::path>& named, const std::string& publicKey,
                                     const std::string& newVersion) {
  std::vector<fs::path> folders;
  for (const fs::path& folder : named) {
    if (!fs::is_directory(folder)) Fail("the earlier release " + folder.string() + " is not a folder");
    if (fs::exists(folder / p::kChunksDescriptorName)) {
      folders.push_back(folder);
      continue;
    }
    std::vector<fs::path> inside;
    for (const auto& sub : fs::directory_iterator(folder))
      if (sub.is_directory() && fs::exists(sub.path() / p::kChunksDescriptorName)) inside.push_back(sub.path());
    if (inside.empty())
      Fail(folder.string() + " holds no chunked release (no " + std::string(p::kChunksDescriptorName) +
           ", in it or in a folder inside)");
    std::sort(inside.begin(), inside.end());
    folders.insert(folders.end(), inside.begin(), inside.end());
  }
  std::vector<OldRelease> releases;
  std::set<fs::path> seen;
  for (const fs::path& folder : folders) {
    if (!seen.insert(fs::weakly_canonical(folder)).second) continue;
    OldRelease release = LoadRelease(folder, publicKey);
    if (!IsNewerForUpdater(p::FromUtf8(release.version), p::FromUtf8(newVersion)))
      Fail("the earlier release in " + folder.string() + " (version " + release.version + ") is not older than " +
           newVersion);
    // Oldest first, by the Updater's own rule; an insertion keeps any order the rule leaves open.
    auto at = releases.begin();
    while (at != releases.end() && IsNewerForUpdater(p::FromUtf8(at->version), p::FromUtf8(release.version))) ++at;
    if (at != releases.end() && !IsNewerForUpdater(p::FromUtf8(release.version), p::FromUtf8(at->version)))
      Fail("two earlier releases carry version " + release.version);
    releases.insert(at, std::move(release));
  }
  return releases;
}

// ---- this release ----

struct NewChunk {
  ChunkDigest digest{};
  std::uint64_t offset = 0;
  std::uint32_t size = 0, storedSize = 0;
  std::string packSha;  // empty: the new pack
  std::uint64_t packOffset = 0;
  p::ChunkCodec codec = p::ChunkCodec::kRaw;
};

struct NewEntry {
  std::size_t number = 0;
  const p::ManifestEntry* entry = nullptr;
  std::unique_ptr<Mapped> content;
  std::vector<NewChunk> chunks;
};

struct Stored {
  std::string packSha;
  std::uint64_t packOffset = 0;
  std::uint32_t storedSize = 0;
  p::ChunkCodec codec = p::ChunkCodec::kRaw;
};

// ---- new chunks, cut, digested and compressed on every core ----

// A chunk's bytes as stored: compressed when that is smaller, else raw.
struct Packed {
  ChunkDigest digest{};
  bool old = false;  // an earlier pack holds it: nothing compressed
  p::ChunkCodec codec = p::ChunkCodec::kRaw;
  std::string frame;  // the zstd frame when codec is kZstd
};

// Compresses a chunk at kChunkLevel into `frame`; false (store it raw) when that is not smaller.
// zstd takes about as long to find nothing in incompressible bytes (a game's compressed assets)
// as to compress others: a sample from the chunk's middle goes first, at the fastest level, and a
// chunk whose sample does not shrink at all is stored raw untried. On the bench's packs this
// stores raw only chunks level 3 would shrink by well under 1 % of their bytes.
bool CompressChunk(ZSTD_CCtx* c, std::string_view chunk, std::string& frame) {
  constexpr std::size_t kSample = 2048;
  const auto attempt = [&](std::string_view bytes, int level) {
    Check(ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters), "zstd");
    Check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level), "zstd");
    // The frame names its size, which a client checks before decoding; no checksum, the chunk's
    // digest covers its bytes.
    Check(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1), "zstd");
    frame.resize(ZSTD_compressBound(bytes.size()));
    const std::size_t n = ZSTD_compress2(c, frame.data(), frame.size(), bytes.data(), bytes.size());
    Check(n, "zstd");
    frame.resize(n);
    return n < bytes.size();
  };
  if (chunk.size() > 2 * kSample && !attempt(chunk.substr((chunk.size() - kSample) / 2, kSample), 1)) return false;
  return attempt(chunk, kChunkLevel);
}

// The chunks of the large entries, in order, each digested and, unless an earlier pack holds it,
// compressed. One thread at a time cuts the next segment of an entry (the cuts depend on every
// byte before them); the chunks of the segments cut are shared out in small runs among all
// threads; the calling thread takes the finished segments in order, so the result is the same
// whatever the number of threads and whichever thread did what.
class NewChunkCutter {
 public:
  struct Chunk {
    std::uint64_t start = 0;
    std::uint32_t size = 0;
    Packed packed;
  };
  struct Segment {
    std::size_t entry = 0;
    bool last = false;  // the entry's last
    std::vector<Chunk> chunks;
    std::size_t claimed = 0, runsLeft = 0;  // under the lock
  };

  // `contents`: the entries' bytes; `known`: the chunks earlier packs hold (read only here).
  NewChunkCutter(std::vector<std::string_view> contents,
                 const std::unordered_map<ChunkDigest, Stored, DigestHash>& known, std::size_t threads)
      : contents_(std::move(contents)), known_(known), chunker_(p::kReleaseChunkSizes) {
    for (std::size_t t = 0; t < std::max<std::size_t>(threads, 1); ++t) {
      cctxs_.emplace_back(ZSTD_createCCtx());
      if (!cctxs_.back()) Fail("zstd: out of memory");
    }
    try {
      for (std::size_t t = 1; t < cctxs_.size(); ++t) helpers_.emplace_back([this, t] { Help(t); });
    } catch (...) {
      StopHelpers();
      throw;
    }
  }
  ~NewChunkCutter() { StopHelpers(); }
  NewChunkCutter(const NewChunkCutter&) = delete;
  NewChunkCutter& operator=(const NewChunkCutter&) = delete;

  // The next segment in order, all its chunks done; nothing after the last. The calling thread
  // does its share of the work while it waits.
  std::unique_ptr<Segment> Next() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (failure_) std::rethrow_exception(failure_);
      if (!segments_.empty() && segments_.front()->runsLeft == 0 && segments_.front()->claimed == segments_.front()->chunks.size()) {
        std::unique_ptr<Segment> done = std::move(segments_.front());
        segments_.pop_front();
        changed_.notify_all();  // room to cut ahead
        return done;
      }
      if (segments_.empty() && entry_ == contents_.size() && !cutting_) return nullptr;
      if (!RunOne(lock, 0)) changed_.wait(lock);
    }
  }

 private:
  // A cut's share of an entry, and the chunks a thread takes at once: large enough that handing
  // them out costs nothing measurable, small enough to share a segment among threads.
  static constexpr std::size_t kSegmentBytes = 8 << 20;
  static constexpr std::size_t kRunChunks = 16;

  // Segments cut and not yet taken: enough to keep every thread busy, few enough that their
  // compressed chunks take little memory.
  std::size_t AheadLimit() const { return 2 * cctxs_.size() + 2; }

  void StopHelpers() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }

  void Help(std::size_t thread) {
    std::unique_lock lock(mutex_);
    while (!stopping_ && !failure_) {
      try {
        if (!RunOne(lock, thread)) changed_.wait(lock);
      } catch (...) {
        if (!lock.owns_lock()) lock.lock();
        failure_ = std::current_exception();
        changed_.notify_all();
      }
    }
  }

  // One piece of work under `lock` (released while it runs): the next cut, else a run of chunks.
  // False when there is none.
  bool RunOne(std::unique_lock<std::mutex>& lock, std::size_t thread) {
    if (!cutting_ && entry_ < contents_.size() && segments_.size() < AheadLimit()) {
      cutting_ = true;
      lock.unlock();
      std::unique_ptr<Segment> segment = Cut();
      lock.lock();
      cutting_ = false;
      if (segment->last) ++entry_;
      segments_.push_back(std::move(segment));
      changed_.notify_all();
      return true;
    }
    for (const auto& segment : segments_) {
      if (segment->claimed == segment->chunks.size()) continue;
      const std::size_t from = segment->claimed;
      const std::size_t to = std::min(from + kRunChunks, segment->chunks.size());
      segment->claimed = to;
      ++segment->runsLeft;
      Segment& s = *segment;  // stays put: only the calling thread pops, and not before runsLeft is 0
      lock.unlock();
      for (std::size_t i = from; i < to; ++i) Pack(s, s.chunks[i], thread);
      lock.lock();
      if (--s.runsLeft == 0) changed_.notify_all();
      return true;
    }
    return false;
  }

  // Cuts the next segment of the current entry (only one thread at a time: cutting_).
  std::unique_ptr<Segment> Cut() {
    auto segment = std::make_unique<Segment>();
    segment->entry = entry_;
    const std::string_view bytes = contents_[entry_];
    const std::size_t size = std::min(kSegmentBytes, bytes.size() - offset_);
    ends_.clear();
    chunker_.Feed(bytes.data() + offset_, size, ends_);
    offset_ += size;
    if (offset_ == bytes.size()) {
      chunker_.Finish(ends_);
      segment->last = true;
    }
    for (const std::uint64_t end : ends_) {
      segment->chunks.push_back({chunkStart_, static_cast<std::uint32_t>(end - chunkStart_), {}});
      chunkStart_ = end;
    }
    if (segment->last) offset_ = chunkStart_ = 0;
    return segment;
  }

  void Pack(const Segment& segment, Chunk& chunk, std::size_t thread) {
    const std::string_view bytes = contents_[segment.entry].substr(chunk.start, chunk.size);
    Packed& packed = chunk.packed;
    packed.digest = p::DigestOf(bytes.data(), bytes.size());
    packed.old = known_.count(packed.digest) != 0;
    // A chunk that repeats within this release is compressed each time; the first is kept.
    if (!packed.old && CompressChunk(cctxs_[thread].get(), bytes, packed.frame)) {
      packed.codec = p::ChunkCodec::kZstd;
    } else {
      packed.frame = std::string();
    }
  }

  const std::vector<std::string_view> contents_;
  const std::unordered_map<ChunkDigest, Stored, DigestHash>& known_;
  std::vector<CCtx> cctxs_;  // one a thread; the calling thread's first

  // The cutter's place, for the thread that holds cutting_.
  p::Chunker chunker_;
  std::vector<std::uint64_t> ends_;
  std::size_t entry_ = 0;  // the entry being cut; changed under the lock by the thread that cut
  std::uint64_t offset_ = 0, chunkStart_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::unique_ptr<Segment>> segments_;
  bool cutting_ = false, stopping_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> helpers_;
};

// ---- deltas ----

// Bytes of an old release's content: a chunk the new content holds too is taken from there (the
// same digest, the same bytes), any other from its pack, checked against its digest.
class OldContent {
 public:
  OldContent(const OldRelease& release, const OldEntry& entry, const NewEntry& now,
             const std::unordered_map<ChunkDigest, std::uint64_t, DigestHash>& newOffsets)
      : release_(release), entry_(entry), now_(now), newOffsets_(newOffsets), dctx_(ZSTD_createDCtx()) {}

  void Append(ByteRange range, std::string& out) {
    const auto& chunks = entry_.chunks;
    auto it = std::upper_bound(chunks.begin(), chunks.end(), range.offset,
                               [](std::uint64_t at, const OldChunk& c) { return at < c.offset + c.size; });
    for (; it != chunks.end() && it->offset < range.end(); ++it) {
      const std::string_view bytes = ChunkBytes(*it);
      const std::uint64_t from = std::max(range.offset, it->offset), to = std::min(range.end(), it->offset + it->size);
      out.append(bytes.substr(from - it->offset, to - from));
    }
  }

  // One old chunk's bytes; valid until the next call.
  std::string_view ChunkBytes(const OldChunk& c) {
    if (const auto found = newOffsets_.find(c.digest); found != newOffsets_.end())
      return now_.content->bytes().substr(found->second, c.size);
    const std::string& sha = release_.packs[c.pack].sha256;
    auto& fd = packs_[sha];
    if (!fd) {
      fd = p::UniqueFd(::open(PackPath(release_.folder, sha).c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) Fail("cannot read " + PackPath(release_.folder, sha).string() + ": " + std::strerror(errno));
    }
    stored_.resize(c.storedSize);
    if (::pread(fd.get(), stored_.data(), c.storedSize, static_cast<off_t>(c.packOffset)) !=
        static_cast<ssize_t>(c.storedSize))
      Fail("cannot read a chunk of " + PackPath(release_.folder, sha).string());
    if (c.codec == p::ChunkCodec::kRaw) {
      chunk_ = stored_;
    } else {
      chunk_.resize(c.size);
      const std::size_t n = ZSTD_decompressDCtx(dctx_.get(), chunk_.data(), chunk_.size(), stored_.data(), stored_.size());
      if (ZSTD_isError(n) || n != c.size) Fail("a chunk of " + PackPath(release_.folder, sha).string() + " does not decompress");
    }
    if (p::DigestOf(chunk_.data(), chunk_.size()) != c.digest)
      Fail("a chunk of " + PackPath(release_.folder, sha).string() + " does not match its digest");
    return chunk_;
  }

 private:
  const OldRelease& release_;
  const OldEntry& entry_;
  const NewEntry& now_;
  const std::unordered_map<ChunkDigest, std::uint64_t, DigestHash>& newOffsets_;
  DCtx dctx_;
  std::map<std::string, p::UniqueFd> packs_;
  std::string stored_, chunk_;
};

struct Window {
  std::size_t first = 0, end = 0;  // new chunks [first, end)
  bool changed = false;
};

// Cuts [first, end) into windows of at most kMaxDeltaWindowBytes at chunk ends.
void AddWindows(const std::vector<NewChunk>& chunks, std::size_t first, std::size_t end, bool changed,
                std::vector<Window>& windows) {
  std::uint64_t length = 0;
  std::size_t start = first;
  for (std::size_t i = first; i < end; ++i) {
    if (length + chunks[i].size > p::kMaxDeltaWindowBytes) {
      windows.push_back({start, i, changed});
      start = i;
      length = 0;
    }
    length += chunks[i].size;
  }
  if (start < end) windows.push_back({start, end, changed});
}

// Appends a range, joining it to the last one only when it starts where that one ends: the ranges
// are read back in order and concatenated, so a join may not reorder, drop or fold any bytes.
void AddRange(std::vector<ByteRange>& ranges, ByteRange r) {
  if (r.length == 0) return;
  if (!ranges.empty() && r.offset == ranges.back().end()) {
    ranges.back().length += r.length;
    return;
  }
  ranges.push_back(r);
}

class DeltaMaker {
 public:
  DeltaMaker() : cctx_(ZSTD_createCCtx()), dctx_(ZSTD_createDCtx()) {
    Check(ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_windowLogMax, p::kMaxDeltaWindowLog), "zstd");
  }

  // The delta from one old content to a new entry's, written into `folder` as <sha256>.zst.
  p::ChunkDelta Make(const OldRelease& release, const OldEntry& old, const NewEntry& now, const fs::path& folder,
                     std::size_t& windowCount) {
    const std::vector<NewChunk>& chunks = now.chunks;
    std::unordered_map<ChunkDigest, std::size_t, DigestHash> oldIndex;
    for (std::size_t j = old.chunks.size(); j-- > 0;) oldIndex[old.chunks[j].digest] = j;
    std::unordered_map<ChunkDigest, std::uint64_t, DigestHash> newOffsets;
    for (const NewChunk& c : chunks) newOffsets.emplace(c.digest, c.offset);

    // Each new chunk's old counterpart; one that follows the last match in the old content too is
    // preferred, so repeated content keeps its runs.
    constexpr std::size_t kNone = SIZE_MAX;
    std::vector<std::size_t> match(chunks.size(), kNone);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const std::size_t next = i > 0 && match[i - 1] != kNone ? match[i - 1] + 1 : kNone;
      if (next < old.chunks.size() && old.chunks[next].digest == chunks[i].digest) {
        match[i] = next;
      } else if (const auto found = oldIndex.find(chunks[i].digest); found != oldIndex.end()) {
        match[i] = found->second;
      }
    }

    // The old chunks no new one matches, cut finely: a changed chunk's fine pieces found among
    // them name the old chunks its bytes come from.
    OldContent oldContent(release, old, now, newOffsets);
    fine_.clear();
    std::uint64_t fineBytes = 0;
    for (std::size_t j = 0; j < old.chunks.size() && fineBytes < kMaxFineBytes; ++j) {
      if (newOffsets.count(old.chunks[j].digest)) continue;
      const std::string_view bytes = oldContent.ChunkBytes(old.chunks[j]);
      ForEachFinePiece(bytes, [&](std::uint64_t piece) { fine_.emplace(piece, j); });
      fineBytes += bytes.size();
    }

    // Changed clusters: the unmatched chunks, joined across short matched stretches.
    std::vector<Window> windows;
    std::size_t done = 0;
    for (std::size_t i = 0; i < chunks.size();) {
      if (match[i] != kNone) {
        ++i;
        continue;
      }
      std::size_t end = i + 1;
      for (std::size_t k = end; k < chunks.size(); ++k) {
        if (match[k] == kNone) {
          end = k + 1;
        } else if (chunks[k].offset - chunks[end - 1].offset - chunks[end - 1].size >= kClusterGap) {
          break;
        }
      }
      AddWindows(chunks, done, i, false, windows);
      AddWindows(chunks, i, end, true, windows);
      done = i = end;
    }
    AddWindows(chunks, done, chunks.size(), false, windows);

    p::ChunkDelta delta{old.sha256, now.number, 0, {}, {}};
    DigestNamedFile file(folder / ".delta.tmp");
    const std::string_view bytes = now.content->bytes();
    std::string prefix, frame, decoded;
    for (const Window& w : windows) {
      const std::uint64_t from = chunks[w.first].offset;
      const std::uint64_t to = chunks[w.end - 1].offset + chunks[w.end - 1].size;
      const std::string_view content = bytes.substr(from, to - from);
      p::DeltaWindow out{{from, to - from}, HexOf(content), {}, {}};
      if (!w.changed) {
        // Every chunk matched: the old ranges, in the window's order, hold exactly its bytes.
        for (std::size_t i = w.first; i < w.end; ++i)
          AddRange(out.oldRanges, {old.chunks[match[i]].offset, chunks[i].size});
      } else {
        out.oldRanges = ChangedRanges(old, chunks, match, w, bytes);
      }
      // The prefix is read from the old ranges the descriptor names, as a client will read it, so
      // the check below proves those ranges decode the window. A copy of its own: zstd takes a
      // prefix at the very address of its input for another part of the same stream.
      prefix.clear();
      for (const ByteRange& r : out.oldRanges) oldContent.Append(r, prefix);
      const std::string_view source = prefix;
      Compress(source, content, w.changed ? kDeltaLevel : kMatchedWindowLevel, frame);
      // Read back as a client will: the frame alone, its prefix and the decoder's window limit.
      decoded.resize(content.size());
      Check(ZSTD_DCtx_refPrefix(dctx_.get(), source.data(), source.size()), "zstd prefix");
      const std::size_t n = ZSTD_decompressDCtx(dctx_.get(), decoded.data(), decoded.size(), frame.data(), frame.size());
      if (ZSTD_isError(n) || n != content.size() || decoded != content)
        Fail("a delta window of " + now.entry->path + " does not decode to its content");
      out.frame = {file.Size(), frame.size()};
      file.Write(frame);
      delta.windows.push_back(std::move(out));
    }
    windowCount += windows.size();
    delta.size = file.Size();
    delta.sha256 = file.Finish(folder, ".zst");
    return delta;
  }

 private:
  // The old bytes a changed window is made from: each matched chunk's old place, and beside the
  // unmatched ones the old bytes next to their matched neighbours, as many as the unmatched run
  // and at least one old chunk, where an edit in place finds its old version.
  template <class Use>
  static void ForEachFinePiece(std::string_view bytes, Use use) {
    std::uint64_t start = 0;
    for (const std::uint64_t end : p::ChunkEnds(kFineSizes, bytes.data(), bytes.size())) {
      // A cut by content, the piece's last: pieces at the chunk's ends depend on where it begins.
      if (end - start >= kFineSizes.min && end != bytes.size())
        use(std::hash<std::string_view>{}(bytes.substr(start, end - start)));
      start = end;
    }
  }

  std::vector<ByteRange> ChangedRanges(const OldEntry& old, const std::vector<NewChunk>& chunks,
                                       const std::vector<std::size_t>& match, const Window& w,
                                       std::string_view newBytes) const {
    constexpr std::size_t kNone = SIZE_MAX;
    std::vector<ByteRange> ranges;
    const std::uint64_t oldSize = old.size;
    for (std::size_t i = w.first; i < w.end;) {
      if (match[i] != kNone) {
        AddRange(ranges, {old.chunks[match[i]].offset, chunks[i].size});
        ++i;
        continue;
      }
      std::size_t k = i;
      std::uint64_t run = 0;
      while (k < chunks.size() && match[k] == kNone) run += chunks[k++].size;
      bool near = false;
      if (i > 0 && match[i - 1] != kNone) {
        const std::size_t j = match[i - 1];
        const std::uint64_t start = old.chunks[j].offset + old.chunks[j].size;
        const std::uint64_t want = std::max<std::uint64_t>(run, j + 1 < old.chunks.size() ? old.chunks[j + 1].size : 0);
        AddRange(ranges, {start, std::min(want, oldSize - start)});
        near = true;
      }
      if (k < chunks.size() && match[k] != kNone) {
        const std::size_t j = match[k];
        const std::uint64_t end = old.chunks[j].offset;
        const std::uint64_t want = std::max<std::uint64_t>(run, j > 0 ? old.chunks[j - 1].size : 0);
        const std::uint64_t start = end - std::min(want, end);
        AddRange(ranges, {start, end - start});
        near = true;
      }
      // Nothing matched on either side: the old bytes at the same place, if any.
      if (!near && chunks[i].offset < oldSize)
        AddRange(ranges, {chunks[i].offset, std::min(run, oldSize - chunks[i].offset)});
      // The unmatched old chunks that hold fine pieces of the run, in the run's order.
      std::set<std::size_t> found;
      ForEachFinePiece(newBytes.substr(chunks[i].offset, run), [&](std::uint64_t piece) {
        const auto it = fine_.find(piece);
        if (it != fine_.end() && found.insert(it->second).second)
          AddRange(ranges, {old.chunks[it->second].offset, old.chunks[it->second].size});
      });
      i = std::min(k, w.end);
    }
    // The decoder's memory is bounded by the prefix: beyond the limit the frame only compresses less.
    std::uint64_t total = 0;
    for (std::size_t r = 0; r < ranges.size(); ++r) {
      if (total + ranges[r].length > p::kMaxDeltaSourceBytes) {
        ranges[r].length = p::kMaxDeltaSourceBytes - total;
        ranges.resize(ranges[r].length == 0 ? r : r + 1);
        break;
      }
      total += ranges[r].length;
    }
    return ranges;
  }

  void Compress(std::string_view prefix, std::string_view content, int level, std::string& frame) {
    ZSTD_CCtx* c = cctx_.get();
    Check(ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters), "zstd");
    Check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level), "zstd");
    // A window that reaches from the window's end back to the prefix's start, and no further: the
    // frame then asks a decoder for no more than the two together (at most 192 MiB).
    const std::uint64_t span = prefix.size() + content.size();
    // 10: zstd's smallest window.
    const int windowLog = std::clamp(static_cast<int>(std::bit_width(span > 1 ? span - 1 : 1)), 10,
                                     p::kMaxDeltaWindowLog);
    Check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog), "zstd window");
    // The long-distance matcher finds the prefix's runs that the level's own tables, sized for
    // speed, have forgotten: without it level 1 stores a 64 MiB window it holds whole at 75 %.
    Check(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1), "zstd");
    Check(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1), "zstd");
    if (!prefix.empty()) Check(ZSTD_CCtx_refPrefix(c, prefix.data(), prefix.size()), "zstd prefix");
    frame.resize(ZSTD_compressBound(content.size()));
    const std::size_t n = ZSTD_compress2(c, frame.data(), frame.size(), content.data(), content.size());
    Check(n, "zstd");
    frame.resize(n);
  }

  CCtx cctx_;
  DCtx dctx_;
  std::unordered_map<std::uint64_t, std::size_t> fine_;  // a fine piece's hash: the old chunk holding it
};

void WriteFile(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) Fail("cannot write " + path.string());
}

}  // namespace

std::map<std::string, p::FileStamp> StampFiles(const fs::path& folder) {
  std::map<std::string, p::FileStamp> stamps;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) == 0 && S_ISREG(info.st_mode))
      stamps[entry.path().lexically_relative(folder).generic_string()] = p::StampOf(info);
  }
  return stamps;
}

namespace {

double CpuSeconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

ChunkPrepared PrepareChunks(const p::Manifest& manifest, const fs::path& newFiles,
                            const std::map<std::string, p::FileStamp>& stamps, const fs::path& staging,
                            std::string_view secretKey, const ChunkOptions& options) {
  const auto began = std::chrono::steady_clock::now();
  const double cpuBegan = CpuSeconds();
  ChunkPrepared result;
  result.folder = staging;
  const std::uint64_t threshold = std::max<std::uint64_t>(options.threshold, 1);
  std::vector<NewEntry> entries;
  for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
    const p::ManifestEntry& e = manifest.entries[i];
    if (e.path.ends_with('/') || e.size < threshold) continue;
    entries.push_back({i, &e, nullptr, {}});
  }
  if (entries.empty()) return result;
  result.any = true;

  const std::string publicKey = p::PublicKeyOf(secretKey);
  const std::vector<OldRelease> releases = LoadReleases(options.previous, publicKey, manifest.version);
  result.previousReleases = releases.size();
  // Every chunk an earlier pack holds, reused as stored there; the oldest pack first.
  std::unordered_map<ChunkDigest, Stored, DigestHash> known;
  for (const OldRelease& r : releases)
    for (const auto& [path, entry] : r.entries)
      for (const OldChunk& c : entry.chunks)
        known.emplace(c.digest, Stored{r.packs[c.pack].sha256, c.packOffset, c.storedSize, c.codec});

  fs::create_directories(staging / "chunks");
  fs::create_directories(staging / "deltas");
  // The bytes chunked must be the bytes archived: each file is as it was before the archive was
  // built (the hash cache's rule, without a third pass of SHA-256 over every large file).
  std::vector<std::string_view> contents;
  for (NewEntry& entry : entries) {
    entry.content = std::make_unique<Mapped>(newFiles / entry.entry->path);
    const auto before = stamps.find(entry.entry->path);
    if (entry.content->bytes().size() != entry.entry->size || before == stamps.end() ||
        !(before->second == entry.content->stamp()))
      Fail(entry.entry->path + " changed while it was published");
    contents.push_back(entry.content->bytes());
  }
  DigestNamedFile pack(staging / "chunks" / ".new.pack.tmp");
  std::unordered_map<ChunkDigest, Stored, DigestHash> added;  // the new pack's chunks
  std::string packBuffer;
  const auto flush = [&] {
    pack.Write(packBuffer);
    packBuffer.clear();
  };
  std::uint64_t packEnd = 0;
  {
    // Past a few threads the serial cut limits the speed, and each more holds segments in memory.
    const std::size_t threads =
        options.threads != 0 ? options.threads : std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
    NewChunkCutter cutter(std::move(contents), known, threads);
    while (const std::unique_ptr<NewChunkCutter::Segment> segment = cutter.Next()) {
      NewEntry& entry = entries[segment->entry];
      for (NewChunkCutter::Chunk& chunk : segment->chunks) {
        const Packed& packed = chunk.packed;
        Stored stored;
        if (packed.old) {
          stored = known.at(packed.digest);
        } else if (const auto it = added.find(packed.digest); it != added.end()) {
          stored = it->second;
        } else {
          const bool raw = packed.codec == p::ChunkCodec::kRaw;
          stored = {"", packEnd, static_cast<std::uint32_t>(raw ? chunk.size : packed.frame.size()), packed.codec};
          added.emplace(packed.digest, stored);
          packBuffer.append(raw ? entry.content->bytes().substr(chunk.start, chunk.size) : packed.frame);
          packEnd += stored.storedSize;
          if (packBuffer.size() >= (std::size_t{4} << 20)) flush();
          ++result.newChunks;
          result.newChunkBytes += chunk.size;
        }
        entry.chunks.push_back(
            {packed.digest, chunk.start, chunk.size, stored.storedSize, stored.packSha, stored.packOffset, stored.codec});
      }
      if (!segment->last) continue;
      struct stat after {};
      if (::stat((newFiles / entry.entry->path).c_str(), &after) != 0 ||
          !(p::StampOf(after) == entry.content->stamp()))
        Fail(entry.entry->path + " changed while it was published");
      result.chunks += entry.chunks.size();
      result.chunkedBytes += entry.content->bytes().size();
    }
  }
  flush();

  // Packs: the earlier ones this index uses, in the order they were published, then the new one.
  std::set<std::string> used;
  for (const NewEntry& e : entries)
    for (const NewChunk& c : e.chunks) used.insert(c.packSha);
  p::ChunkDescriptor d;
  std::map<std::string, std::uint32_t> numbers;
  for (const OldRelease& r : releases)
    for (const p::ChunkPack& pk : r.packs)
      if (used.count(pk.sha256) && !numbers.count(pk.sha256)) {
        // Its chunks are named by this index unread: the whole pack must still be the one its
        // release signed, not just of its size.
        const fs::path source = PackPath(r.folder, pk.sha256);
        std::string digest;
        try {
          digest = p::FileSha256Hex(source.string());
        } catch (const std::system_error& e) {
          Fail(e.what());
        }
        if (digest != pk.sha256)
          Fail("the pack " + source.string() + " of the earlier release in " + r.folder.string() +
               " does not match its digest: it was changed or damaged since it was published");
        numbers[pk.sha256] = static_cast<std::uint32_t>(d.packs.size());
        d.packs.push_back(pk);
        result.packFiles.push_back("chunks/" + pk.sha256 + ".pack");
        result.packSources.push_back(PackPath(r.folder, pk.sha256));
      }
  if (pack.Size() > 0) {
    result.newPack = pack.Finish(staging / "chunks", ".pack");
    result.newPackBytes = pack.Size();
    numbers[""] = static_cast<std::uint32_t>(d.packs.size());
    d.packs.push_back({pack.Size(), result.newPack});
    result.packFiles.push_back("chunks/" + result.newPack + ".pack");
    result.packSources.push_back(PackPath(staging, result.newPack));
  } else {
    pack.Finish(staging / "chunks", ".pack");
    fs::remove(PackPath(staging, p::DigestHex(p::DigestOf("", 0))));
  }

  // The index: per entry its leaves, then its top.
  std::string index;
  std::vector<std::vector<p::ChunkRecord>> written;
  for (const NewEntry& e : entries) {
    std::vector<p::ChunkRecord> records;
    std::vector<ChunkDigest> digests;
    for (const NewChunk& c : e.chunks) {
      records.push_back({c.digest, c.size, c.storedSize, numbers.at(c.packSha), c.packOffset, c.codec});
      digests.push_back(c.digest);
    }
    std::vector<p::ChunkGroup> groups;
    for (const p::GroupSpan& span : p::GroupChunks(digests)) {
      const std::span<const p::ChunkRecord> leafRecords(records.data() + span.first, span.count);
      const std::string leaf = p::ChunkLeafBytes(leafRecords);
      std::uint64_t length = 0;
      for (const p::ChunkRecord& r : leafRecords) length += r.size;
      groups.push_back({span.digest, static_cast<std::uint32_t>(span.count), length, {index.size(), leaf.size()},
                        p::DigestOf(leaf.data(), leaf.size())});
      index += leaf;
    }
    const std::string top = p::ChunkTopBytes(groups);
    d.chunked.push_back({e.number, e.entry->size, e.entry->sha256, {index.size(), top.size()}, HexOf(top)});
    index += top;
    written.push_back(std::move(records));
  }
  WriteFile(staging / p::kChunkIndexName, index);
  result.chunkedEntries = entries.size();

  // Deltas from the latest earlier releases, the newest first; one per old content of an entry.
  DeltaMaker maker;
  std::set<std::pair<std::string, std::size_t>> made;
  const std::size_t from = releases.size() - std::min(releases.size(), options.deltaReleases);
  for (std::size_t r = releases.size(); r-- > from;) {
    for (const NewEntry& e : entries) {
      const auto old = releases[r].entries.find(e.entry->path);
      if (old == releases[r].entries.end() || old->second.sha256 == e.entry->sha256) continue;
      if (!made.emplace(old->second.sha256, e.number).second) continue;
      p::ChunkDelta delta = maker.Make(releases[r], old->second, e, staging / "deltas", result.windows);
      result.deltaFiles.push_back("deltas/" + delta.sha256 + ".zst");
      result.deltaBytes += delta.size;
      d.deltas.push_back(std::move(delta));
    }
  }

  d.version = manifest.version;
  d.archiveSize = manifest.archiveSize;
  d.archiveSha256 = manifest.archiveSha256;
  d.sizes = p::kReleaseChunkSizes;
  d.indexSize = index.size();
  d.indexSha256 = HexOf(index);
  std::string text;
  try {
    text = p::SignedChunkDescriptorText(d, secretKey);
  } catch (const std::invalid_argument& e) {
    Fail(std::string("the chunk descriptor cannot be written: ") + e.what());
  }

  // Read back as an updater will.
  std::string why;
  const auto parsed = p::ParseChunkDescriptor(text, &why);
  if (!parsed) Fail("the chunk descriptor does not read back: " + why);
  if (!p::VerifyChunkDescriptor(*parsed, publicKey, manifest.version))
    Fail("the chunk descriptor's signature does not verify");
  if (const auto problem = p::ChunkDescriptorManifestProblem(parsed->descriptor, manifest))
    Fail("the chunk descriptor does not fit the manifest: " + *problem);
  for (std::size_t i = 0; i < parsed->descriptor.chunked.size(); ++i) {
    const p::ChunkedEntry& c = parsed->descriptor.chunked[i];
    const auto groups = p::ReadChunkTop(std::string_view(index).substr(c.top.offset, c.top.length), parsed->descriptor,
                                        c, &why);
    if (!groups) Fail("a top does not read back: " + why);
    std::vector<p::ChunkRecord> all;
    for (std::size_t g = 0; g < groups->size(); ++g) {
      const ByteRange leaf = (*groups)[g].leaf;
      const auto chunks = p::ReadChunkLeaf(std::string_view(index).substr(leaf.offset, leaf.length), parsed->descriptor,
                                           (*groups)[g], g + 1 == groups->size(), &why);
      if (!chunks) Fail("a leaf does not read back: " + why);
      all.insert(all.end(), chunks->begin(), chunks->end());
    }
    if (all != written[i]) Fail("the index reads back as other chunks");
  }
  WriteFile(staging / p::kChunksDescriptorName, text);
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  result.cpuSeconds = CpuSeconds() - cpuBegan;
  return result;
}

}  // namespace korvanta::publish
