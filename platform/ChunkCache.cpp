#include "ChunkCache.h"

#include "ChunkIndex.h"
#include "FileSystem.h"
#include "Install.h"
#include "PositionedIo.h"
#include "Signing.h"
#include "Text.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#endif

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>

namespace korvanta::platform {
namespace {

// <size> <modified-ns> <changed-ns> <inode> <min> <avg> <max> <sha256> <count> <path>, then
// <count> lines <chunk-sha256> <chunk-size>.
constexpr std::string_view kFirstLine = "korvanta-chunk-cache 1";
constexpr std::string_view kFileTag = "file ";
constexpr char kTemporaryName[] = "chunk-cache.new";
constexpr unsigned kCacheMode = 0600;
constexpr std::size_t kChunkLineBytes = 64 + 1 + 1 + 1;  // the shortest chunk line

std::optional<std::string_view> Field(std::string_view& line) {
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view field = line.substr(0, blank);
  line.remove_prefix(blank + 1);
  return field;
}

bool ReadNumber(std::string_view& line, std::uint64_t& value, std::uint64_t largest = UINT64_MAX) {
  const auto field = Field(line);
  const auto number = field ? ParseDigits(*field, largest) : std::nullopt;
  if (number) value = *number;
  return number.has_value();
}
bool ReadNumber(std::string_view& line, std::int64_t& value) {
  const auto field = Field(line);
  const auto number = field ? ParseSignedDigits(*field) : std::nullopt;
  if (number) value = *number;
  return number.has_value();
}

bool IsStorablePath(std::string_view path) {
  return !path.empty() && path.find_first_of("\r\n") == std::string_view::npos;
}

bool ValidSizes(const ChunkSizes& sizes) {
  try {
    CheckChunkSizes(sizes);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The chunks add up to the file and none is longer than the sizes allow.
bool Consistent(const FileChunks& file) {
  std::uint64_t total = 0;
  for (const FileChunk& chunk : file.chunks) {
    if (chunk.size == 0 || chunk.size > file.sizes.max) return false;
    total += chunk.size;
  }
  return total == file.stamp.size && IsSha256Hex(file.sha256);
}

std::string HexOfRaw(const ChunkDigest& digest);

// Content remembered before its file was installed: no stamp but its size (no file has inode 0).
bool IsContentStamp(const FileStamp& stamp) {
  return stamp.modifiedNs == 0 && stamp.changedNs == 0 && stamp.inode == 0;
}

std::string FileText(const std::string& path, const FileChunks& file) {
  std::string text(kFileTag);
  text += std::to_string(file.stamp.size) + ' ' + std::to_string(file.stamp.modifiedNs) + ' ' +
          std::to_string(file.stamp.changedNs) + ' ' + std::to_string(file.stamp.inode) + ' ' +
          std::to_string(file.sizes.min) + ' ' + std::to_string(file.sizes.avg) + ' ' +
          std::to_string(file.sizes.max) + ' ' + file.sha256 + ' ' + std::to_string(file.chunks.size()) + ' ';
  text += path;
  text += '\n';
  for (const FileChunk& chunk : file.chunks) {
    text += HexOfRaw(chunk.digest);
    text += ' ';
    text += std::to_string(chunk.size);
    text += '\n';
  }
  return text;
}

std::optional<ChunkDigest> RawOfHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  ChunkDigest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = HexValue(hex[2 * i]);
    const int low = HexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    digest[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return digest;
}

std::string HexOfRaw(const ChunkDigest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace

ChunkCache ChunkCache::Load(NativeFolder base) {
  const UniqueFolder privateFolder = OpenFolderIn(base, kInstallFolderName);
  if (!privateFolder) return ChunkCache();
  const std::optional<std::string> text =
      ReadSmallRegularFile(privateFolder.get(), kChunkCacheName, kMaxChunkCacheBytes);
  return text ? FromText(*text) : ChunkCache();
}

ChunkCache ChunkCache::FromText(std::string_view rest) {
  ChunkCache cache;
  const auto nextLine = [&rest]() -> std::optional<std::string_view> {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    return line;
  };
  const auto first = nextLine();
  if (!first || *first != kFirstLine) return ChunkCache();
  while (!rest.empty()) {
    auto line = nextLine();
    if (!line || !line->starts_with(kFileTag)) return ChunkCache();
    line->remove_prefix(kFileTag.size());
    FileChunks file;
    std::uint64_t min = 0, avg = 0, max = 0, count = 0;
    if (!ReadNumber(*line, file.stamp.size) || !ReadNumber(*line, file.stamp.modifiedNs) ||
        !ReadNumber(*line, file.stamp.changedNs) || !ReadNumber(*line, file.stamp.inode) ||
        !ReadNumber(*line, min, UINT32_MAX) || !ReadNumber(*line, avg, UINT32_MAX) ||
        !ReadNumber(*line, max, UINT32_MAX))
      return ChunkCache();
    file.sizes = {static_cast<std::uint32_t>(min), static_cast<std::uint32_t>(avg), static_cast<std::uint32_t>(max)};
    const auto digest = Field(*line);
    if (!digest || !IsSha256Hex(*digest) || !ValidSizes(file.sizes)) return ChunkCache();
    file.sha256 = std::string(*digest);
    // The count is believed only as far as the bytes left could hold its lines.
    if (!ReadNumber(*line, count, rest.size() / kChunkLineBytes) || !IsStorablePath(*line)) return ChunkCache();
    const std::string path(*line);
    file.chunks.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      auto chunkLine = nextLine();
      if (!chunkLine) return ChunkCache();
      const auto hex = Field(*chunkLine);
      const auto raw = hex ? RawOfHex(*hex) : std::nullopt;
      const auto size = ParseDigits(*chunkLine, file.sizes.max);
      if (!raw || !size || *size == 0) return ChunkCache();
      file.chunks.push_back({*raw, static_cast<std::uint32_t>(*size)});
    }
    if (!Consistent(file)) return ChunkCache();
    auto& into = IsContentStamp(file.stamp) ? cache.contents_ : cache.entries_;
    into.insert_or_assign(path, Entry{std::move(file), false});
  }
  return cache;
}

const FileChunks* ChunkCache::Find(std::string_view path, const FileStamp& stamp, const ChunkSizes& sizes) const {
  const auto& in = IsContentStamp(stamp) ? contents_ : entries_;
  const auto found = in.find(std::string(path));
  if (found == in.end()) return nullptr;
  const FileChunks& file = found->second.chunks;
  if (!(file.stamp == stamp) || file.sizes.min != sizes.min || file.sizes.avg != sizes.avg ||
      file.sizes.max != sizes.max)
    return nullptr;
  return &file;
}

void ChunkCache::Remember(std::string_view path, FileChunks chunks) {
  if (!IsStorablePath(path) || !ValidSizes(chunks.sizes) || !Consistent(chunks)) return;
  auto& into = IsContentStamp(chunks.stamp) ? contents_ : entries_;
  into.insert_or_assign(std::string(path), Entry{std::move(chunks), true});
}

void ChunkCache::RememberContent(std::string_view path, FileChunks chunks) {
  const std::uint64_t size = chunks.stamp.size;
  chunks.stamp = FileStamp{};
  chunks.stamp.size = size;
  Remember(path, std::move(chunks));
}

void ChunkCache::Forget(std::string_view path) { entries_.erase(std::string(path)); }

const FileChunks* ChunkCache::FindContent(std::string_view path, std::string_view sha256, const ChunkSizes& sizes) const {
  const auto found = contents_.find(std::string(path));
  if (found == contents_.end()) return nullptr;
  const FileChunks& file = found->second.chunks;
  if (file.sha256 != sha256 || file.sizes.min != sizes.min || file.sizes.avg != sizes.avg ||
      file.sizes.max != sizes.max)
    return nullptr;
  return &file;
}

bool ChunkCache::HasContent(std::string_view path, const ChunkSizes& sizes) const {
  const auto found = contents_.find(std::string(path));
  return found != contents_.end() && FindContent(path, found->second.chunks.sha256, sizes) != nullptr;
}

std::string ChunkCache::ToText(std::int64_t hashingBeganNs) const {
  std::string text(kFirstLine);
  text += '\n';
  const std::int64_t settledBefore = hashingBeganNs < std::numeric_limits<std::int64_t>::min() + kHashCacheSettleNs
                                         ? std::numeric_limits<std::int64_t>::min()
                                         : hashingBeganNs - kHashCacheSettleNs;
  // In path order, so the files kept when the bound is reached do not depend on the map's order.
  std::vector<const std::pair<const std::string, Entry>*> kept;
  for (const auto* map : {&entries_, &contents_})
    for (const auto& item : *map)
      if (item.second.remembered &&
          std::max(item.second.chunks.stamp.modifiedNs, item.second.chunks.stamp.changedNs) <= settledBefore)
        kept.push_back(&item);
  std::sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
    return std::pair(a->first, IsContentStamp(a->second.chunks.stamp)) <
           std::pair(b->first, IsContentStamp(b->second.chunks.stamp));
  });
  for (const auto* item : kept) {
    std::string file = FileText(item->first, item->second.chunks);
    if (text.size() + file.size() > kMaxChunkCacheBytes) continue;  // chunked again next time
    text += file;
  }
  return text;
}

bool ChunkCache::Save(NativeFolder base, std::int64_t hashingBeganNs) const {
  if (!MakeFolderIn(base, kInstallFolderName, kInstallFolderMode)) return false;
  const UniqueFolder privateFolder = OpenFolderIn(base, kInstallFolderName);
  if (!privateFolder) return false;
  return ReplaceSmallFile(privateFolder.get(), kChunkCacheName, kTemporaryName, ToText(hashingBeganNs),
                          {.mode = kCacheMode});
}

#ifndef _WIN32
namespace {

// One block read from the file, shared by the two threads that cut and digest it.
struct CutBlock {
  std::vector<unsigned char>* buffer = nullptr;
  std::size_t size = 0;
  std::uint64_t offset = 0;         // of the block's first byte in the file
  std::vector<std::uint64_t> ends;  // the cuts inside it
  // The chunks that lie wholly inside the block (between two of its cuts): either thread claims
  // them one at a time and writes its digest here.
  std::vector<ChunkDigest> inside;
  std::atomic<std::size_t> next{0};
  // Under the lock: which block the slot holds, whether the calling thread is done with it (the
  // helper no longer joins in), and whether the helper is digesting its chunks.
  std::uint64_t index = 0;
  bool closed = true;
  bool helping = false;
};

// Cutting, the whole file's digest and the chunks' digests are three passes of about the same
// cost over the same bytes. A helper thread cuts each block while the calling thread reads the
// next one and digests the whole file; then both digest the block's inner chunks. What depends on
// order (the chunk that runs over from the block before, the one running on into the next, the
// messages between blocks) stays on the calling thread.
//
// The calling thread never waits for work the helper has not begun: on a busy machine the helper
// may get no processor for a while, and the calling thread then cuts the block itself. It waits
// only for a cut or a chunk digest the helper is in the middle of.
class BlockCutter {
 public:
  // Without `digests` the blocks are only cut (the inner chunks' digests stay zero).
  BlockCutter(const ChunkSizes& sizes, bool digests) : chunker_(sizes), digests_(digests) {}
  ~BlockCutter() { Stop(); }
  BlockCutter(const BlockCutter&) = delete;
  BlockCutter& operator=(const BlockCutter&) = delete;

  // Without a thread to spare (a process limit) the caller cuts and digests every block alone.
  void Start() {
    try {
      helper_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
    }
  }
  // Stops the helper and waits for it; the chunker is then the caller's alone.
  void Stop() {
    if (!helper_.joinable()) return;
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    helper_.join();
  }
  Chunker& chunker() { return chunker_; }

  CutBlock& Slot(std::uint64_t k) { return blocks_[k % 2]; }
  // Block k is read (Slot(k) filled, the slot's earlier block closed): the helper may cut it.
  void Post(std::uint64_t k) {
    CutBlock& b = Slot(k);
    b.ends.clear();
    b.inside.clear();
    b.next = 0;
    {
      const std::lock_guard lock(mutex_);
      b.index = k;
      b.closed = false;
      posted_ = k + 1;
    }
    changed_.notify_all();
  }
  // Cuts block k unless the helper has (or waits while it does), digests its inner chunks beside
  // the helper, and closes it: the helper touches it no more.
  void DigestInside(std::uint64_t k) {
    CutBlock& b = Slot(k);
    std::unique_lock lock(mutex_);
    // The helper has not begun it; the cut before it is done (the last call waited for it).
    if (cutClaimed_ == k) CutClaimed(lock, k, b);
    Await(lock, [&] { return cut_ > k; });
    lock.unlock();
    Claim(b);
    lock.lock();
    b.closed = true;
    changed_.notify_all();
    Await(lock, [&] { return !b.helping; });
  }

 private:
  template <class Ready>
  void Await(std::unique_lock<std::mutex>& lock, Ready ready) {
    changed_.wait(lock, [&] { return ready() || failure_; });
    if (failure_) std::rethrow_exception(failure_);
  }

  void Cut(CutBlock& b) {
    chunker_.Feed(b.buffer->data(), b.size, b.ends);
    b.inside.resize(b.ends.empty() ? 0 : b.ends.size() - 1);
  }

  // Block k's cut is next and no thread has taken it: this one takes it, and cuts outside the lock.
  void CutClaimed(std::unique_lock<std::mutex>& lock, std::uint64_t k, CutBlock& b) {
    cutClaimed_ = k + 1;
    lock.unlock();
    Cut(b);
    lock.lock();
    cut_ = k + 1;
    changed_.notify_all();
  }

  void Claim(CutBlock& b) {
    if (!digests_) return;
    for (std::size_t i; (i = b.next.fetch_add(1)) < b.inside.size();) {
      const std::uint64_t from = b.ends[i] - b.offset;
      b.inside[i] = DigestOf(b.buffer->data() + from, static_cast<std::size_t>(b.ends[i + 1] - b.ends[i]));
    }
  }

  // The helper: for each block still open, its cut unless the calling thread took it, then a
  // share of its inner chunks.
  void Run() {
    try {
      std::unique_lock lock(mutex_);
      for (std::uint64_t k = 0;;) {
        changed_.wait(lock, [&] { return posted_ > k || stopping_; });
        if (stopping_) return;
        CutBlock& b = Slot(k);
        // A block the calling thread finished alone is passed (its slot may hold a later one).
        if (b.index != k || b.closed) {
          ++k;
          continue;
        }
        // Its cut waits for the one before it, whoever makes that; or the calling thread makes it.
        const auto stateChanges = [&](auto ready) {
          changed_.wait(lock, [&] { return ready() || b.closed || stopping_; });
        };
        if (cutClaimed_ == k && cut_ != k) {
          stateChanges([&] { return cut_ == k; });
          continue;
        }
        if (cutClaimed_ == k) {
          CutClaimed(lock, k, b);
        } else if (cut_ <= k) {
          stateChanges([&] { return cut_ > k; });
          continue;
        }
        if (!b.closed) {
          b.helping = true;
          lock.unlock();
          Claim(b);
          lock.lock();
          b.helping = false;
          changed_.notify_all();
        }
        ++k;
      }
    } catch (...) {
      {
        const std::lock_guard lock(mutex_);
        failure_ = std::current_exception();
      }
      changed_.notify_all();
    }
  }

  Chunker chunker_;  // used by whichever thread claimed the next cut, one at a time
  const bool digests_;
  CutBlock blocks_[2];
  std::mutex mutex_;
  std::condition_variable changed_;
  // Blocks read; blocks whose cut a thread has taken; blocks cut.
  std::uint64_t posted_ = 0, cutClaimed_ = 0, cut_ = 0;
  bool stopping_ = false;
  std::exception_ptr failure_;
  std::thread helper_;
};

}  // namespace

namespace {

std::optional<FileChunks> Cut(int fd, const ChunkSizes& sizes, std::vector<unsigned char>& buffer,
                              const std::function<void()>& between, bool digests) {
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) || buffer.empty()) return std::nullopt;
  FileChunks file;
  file.sizes = sizes;
  // Two blocks in turn: one is read while the other is cut and digested. Before the cutter, whose
  // end waits for the helper: it outlives every use.
  std::vector<unsigned char> second(buffer.size());
  BlockCutter cutter(sizes, digests);
  cutter.Slot(0).buffer = &buffer;
  cutter.Slot(1).buffer = &second;
  Sha256 whole;
  auto piece = std::make_unique<Sha256>();  // the chunk that runs on past the block being handled
  std::uint64_t chunkStart = 0;
  const auto closePiece = [&](std::uint64_t end) {
    file.chunks.push_back({digests ? *RawOfHex(piece->FinalHex()) : ChunkDigest{}, static_cast<std::uint32_t>(end - chunkStart)});
    piece = std::make_unique<Sha256>();
    chunkStart = end;
  };
  // Block k into its slot at `offset`: its size, 0 at the end, nothing when the read fails.
  const auto read = [&](std::uint64_t k, std::uint64_t offset) -> std::optional<std::size_t> {
    CutBlock& b = cutter.Slot(k);
    for (;;) {
      const ssize_t n = ::pread(fd, b.buffer->data(), b.buffer->size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      b.size = static_cast<std::size_t>(n);
      b.offset = offset;
      return b.size;
    }
  };
  std::uint64_t offset = 0;
  const auto first = read(0, 0);
  if (!first) return std::nullopt;
  if (*first > 0) {
    cutter.Post(0);
    cutter.Start();
    for (std::uint64_t k = 0;; ++k) {
      CutBlock& b = cutter.Slot(k);
      const auto next = read(k + 1, b.offset + b.size);
      if (!next) return std::nullopt;
      if (*next > 0) cutter.Post(k + 1);
      whole.Update(b.buffer->data(), b.size);
      cutter.DigestInside(k);
      // The chunk begun before this block takes the bytes up to the first cut; the inner chunks
      // are digested already; the rest of the block starts the next one.
      if (!digests) {
        for (std::size_t i = 0; i < b.ends.size(); ++i) {
          file.chunks.push_back({ChunkDigest{}, static_cast<std::uint32_t>(b.ends[i] - chunkStart)});
          chunkStart = b.ends[i];
        }
      } else if (b.ends.empty()) {
        piece->Update(b.buffer->data(), b.size);
      } else {
        piece->Update(b.buffer->data(), static_cast<std::size_t>(b.ends.front() - b.offset));
        closePiece(b.ends.front());
        for (std::size_t i = 0; i < b.inside.size(); ++i) {
          file.chunks.push_back({b.inside[i], static_cast<std::uint32_t>(b.ends[i + 1] - b.ends[i])});
          chunkStart = b.ends[i + 1];
        }
        const auto from = static_cast<std::size_t>(b.ends.back() - b.offset);
        piece->Update(b.buffer->data() + from, b.size - from);
      }
      offset = b.offset + b.size;
      if (between) between();
      if (*next == 0) break;
    }
    cutter.Stop();
  }
  std::vector<std::uint64_t> ends;
  cutter.chunker().Finish(ends);
  if (!ends.empty()) closePiece(ends.back());
  struct stat after {};
  if (::fstat(fd, &after) != 0 || !(StampOf(before) == StampOf(after)) ||
      static_cast<std::uint64_t>(after.st_size) != offset)
    return std::nullopt;
  file.stamp = StampOf(after);
  file.sha256 = whole.FinalHex();
  return file;
}

// Runs of whole chunks read at once by DigestChunks: [first, last), starting at `offset`.
struct ChunkRun {
  std::size_t first, last;
  std::uint64_t offset;
};

// Reads the run into `buffer` and digests its chunks into `file`; false when a read fails.
bool DigestRun(int fd, FileChunks& file, const ChunkRun& run, std::vector<unsigned char>& buffer) {
  std::size_t bytes = 0;
  for (std::size_t c = run.first; c < run.last; ++c) bytes += file.chunks[c].size;
  if (!ReadExactly(fd, buffer.data(), bytes, run.offset)) return false;
  std::size_t at = 0;
  for (std::size_t c = run.first; c < run.last; at += file.chunks[c++].size)
    file.chunks[c].digest = DigestOf(buffer.data() + at, file.chunks[c].size);
  return true;
}

}  // namespace

std::optional<FileChunks> ChunkFile(int fd, const ChunkSizes& sizes, std::vector<unsigned char>& buffer,
                                    const std::function<void()>& between) {
  return Cut(fd, sizes, buffer, between, true);
}

std::optional<FileChunks> CutFile(int fd, const ChunkSizes& sizes, std::vector<unsigned char>& buffer,
                                  const std::function<void()>& between) {
  return Cut(fd, sizes, buffer, between, false);
}

bool DigestChunks(int fd, FileChunks& file, const std::function<void()>& between) {
  constexpr std::size_t kBlock = 1 << 20;
  static_assert(kBlock >= kMaxChunkSizeLimit);
  // Runs of neighbouring chunks, taken in order by whichever thread is free: the reads stay
  // near each other, and this thread waits at the end only for the run the helper is in.
  std::vector<ChunkRun> runs;
  std::uint64_t offset = 0;
  for (std::size_t c = 0; c < file.chunks.size();) {
    ChunkRun run{c, c, offset};
    std::size_t bytes = 0;
    while (run.last < file.chunks.size() && bytes + file.chunks[run.last].size <= kBlock)
      bytes += file.chunks[run.last++].size;
    if (run.last == c) return false;  // a chunk larger than any cut makes
    runs.push_back(run);
    offset += bytes;
    c = run.last;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&](std::vector<unsigned char>& buffer, const std::function<void()>& beforeEach) {
    for (std::size_t r;;) {
      if (beforeEach) beforeEach();
      if (failed || (r = next.fetch_add(1)) >= runs.size()) return;
      if (!DigestRun(fd, file, runs[r], buffer)) failed = true;
    }
  };
  std::vector<unsigned char> mine(kBlock), theirs(kBlock);
  std::thread helper;
  try {
    helper = std::thread([&] { work(theirs, {}); });
  } catch (...) {
  }
  try {
    work(mine, between);
  } catch (...) {
    failed = true;  // `between` stops it: the helper ends after its run, before its buffer goes
    if (helper.joinable()) helper.join();
    throw;
  }
  if (helper.joinable()) helper.join();
  struct stat after {};
  return !failed && ::fstat(fd, &after) == 0 && StampOf(after) == file.stamp;
}
#endif

}  // namespace korvanta::platform
