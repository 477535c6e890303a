// What content-defined chunks would cost and fetch, for bench/chunks.sh. Prints figures, tests
// nothing.
//   korvanta_chunk_bench speed FILE AVG_KIB LEVEL
//     chunking alone, chunking + SHA-256, and chunking + SHA-256 + zstd of every chunk at LEVEL
//     (what the publisher does), single-threaded, in MB/s over FILE (best of 3 passes; the file is
//     read once into the page cache first)
//   korvanta_chunk_bench fetch OLD NEW LEVEL AVG_KIB...
//     for each average size (min = avg / 4, max = avg * 4): the chunks of NEW that OLD lacks,
//     compressed each on its own at LEVEL (stored raw when that is not smaller), the byte ranges
//     they form in a chunk pack laid out in NEW's order, and the index bytes a client needs
// Output: one "ok key=value ..." line per figure set.
#include "Chunker.h"
#include "Signing.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using korvanta::platform::Chunker;
using korvanta::platform::ChunkSizes;

namespace {

struct Mapped {
  const unsigned char* data = nullptr;
  std::size_t size = 0;
  explicit Mapped(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) throw std::runtime_error(std::string("cannot open ") + path);
    size = static_cast<std::size_t>(st.st_size);
    if (size > 0) {
      void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) throw std::runtime_error(std::string("cannot map ") + path);
      madvise(p, size, MADV_SEQUENTIAL);
      data = static_cast<const unsigned char*>(p);
    }
    close(fd);
  }
  ~Mapped() {
    if (data) munmap(const_cast<unsigned char*>(data), size);
  }
};

ChunkSizes SizesFor(unsigned avgKib) {
  const std::uint32_t avg = avgKib * 1024u;
  return {avg / 4, avg, avg * 4};
}

std::vector<std::uint64_t> Ends(const ChunkSizes& sizes, const Mapped& file) {
  Chunker chunker(sizes);
  std::vector<std::uint64_t> ends;
  // Blocks of 1 MiB, as a reader of the installed file would feed them.
  for (std::size_t at = 0; at < file.size; at += 1 << 20)
    chunker.Feed(file.data + at, std::min<std::size_t>(1 << 20, file.size - at), ends);
  chunker.Finish(ends);
  return ends;
}

std::string Digest(const unsigned char* p, std::size_t n) {
  korvanta::platform::Sha256 sha;
  sha.Update(p, n);
  return sha.FinalHex();
}

std::size_t Varint(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

struct Chunk {
  std::string digest;
  std::uint64_t offset;
  std::uint32_t size;
};

// A leaf's record of one chunk as docs/MANIFEST.md proposes it: digest, uncompressed size, stored
// size, pack number, offset in the pack. The pack offset is taken as the chunk's offset in the file
// and the pack number as one byte: stored sizes of chunks the client has are not computed here,
// and these varints are the same length within a byte.
std::size_t LeafRecord(const Chunk& c, std::uint64_t stored) {
  return 32 + Varint(c.size) + Varint(stored) + 1 + Varint(c.offset);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct Compressor {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  std::vector<char> out;
  int level;
  explicit Compressor(int lvl) : level(lvl) {}
  ~Compressor() { ZSTD_freeCCtx(ctx); }
  // The stored size: compressed, or raw when compression does not make it smaller.
  std::size_t Stored(const unsigned char* p, std::size_t n) {
    out.resize(ZSTD_compressBound(n));
    const std::size_t z = ZSTD_compressCCtx(ctx, out.data(), out.size(), p, n, level);
    if (ZSTD_isError(z)) throw std::runtime_error(ZSTD_getErrorName(z));
    return std::min(z, n);
  }
};

int Speed(const char* path, unsigned avgKib, int level) {
  const Mapped file(path);
  const ChunkSizes sizes = SizesFor(avgKib);
  volatile unsigned sink = 0;
  for (std::size_t i = 0; i < file.size; i += 4096) sink = sink + file.data[i];
  double best[3] = {1e9, 1e9, 1e9};
  std::size_t chunks = 0;
  Compressor zstd(level);
  for (int pass = 0; pass < 3; ++pass) {
    auto t = std::chrono::steady_clock::now();
    const auto ends = Ends(sizes, file);
    best[0] = std::min(best[0], Seconds(t));
    chunks = ends.size();
    t = std::chrono::steady_clock::now();
    const auto ends2 = Ends(sizes, file);
    std::uint64_t start = 0;
    for (std::uint64_t end : ends2) {
      sink = sink + static_cast<unsigned char>(Digest(file.data + start, end - start)[0]);
      start = end;
    }
    best[1] = std::min(best[1], Seconds(t));
    if (pass == 0) {  // the compressing pass is slow and steady: once is enough
      t = std::chrono::steady_clock::now();
      const auto ends3 = Ends(sizes, file);
      start = 0;
      for (std::uint64_t end : ends3) {
        sink = sink + static_cast<unsigned char>(Digest(file.data + start, end - start)[0]);
        sink = sink + static_cast<unsigned>(zstd.Stored(file.data + start, end - start));
        start = end;
      }
      best[2] = Seconds(t);
    }
  }
  const double mb = static_cast<double>(file.size) / 1e6;
  std::printf("ok bytes=%zu chunks=%zu mean_chunk=%.0f chunk_mbps=%.0f chunk_sha_mbps=%.0f publish_s=%.3f publish_mbps=%.0f\n",
              file.size, chunks, static_cast<double>(file.size) / static_cast<double>(chunks), mb / best[0],
              mb / best[1], best[2], mb / best[2]);
  return 0;
}

std::vector<Chunk> ChunksOf(const ChunkSizes& sizes, const Mapped& file) {
  std::vector<Chunk> chunks;
  std::uint64_t start = 0;
  for (std::uint64_t end : Ends(sizes, file)) {
    chunks.push_back({Digest(file.data + start, end - start), start, static_cast<std::uint32_t>(end - start)});
    start = end;
  }
  return chunks;
}

// Groups of chunks for a two-level index, cut where a chunk's digest says so (about one chunk in
// 64), so groups, like chunks, realign after an edit. A group is known by the digest of its chunks'
// digests.
std::vector<std::pair<std::string, std::size_t>> GroupsOf(const std::vector<Chunk>& chunks) {
  std::vector<std::pair<std::string, std::size_t>> groups;
  std::string joined;
  std::size_t count = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    joined += chunks[i].digest;
    ++count;
    const bool last = i + 1 == chunks.size();
    if (last || std::strtoul(chunks[i].digest.substr(0, 2).c_str(), nullptr, 16) < 4 || count == 256) {
      groups.emplace_back(Digest(reinterpret_cast<const unsigned char*>(joined.data()), joined.size()), count);
      joined.clear();
      count = 0;
    }
  }
  return groups;
}

int Fetch(const char* oldPath, const char* newPath, int level, const std::vector<unsigned>& avgs) {
  const Mapped oldFile(oldPath);
  const Mapped newFile(newPath);
  Compressor zstd(level);
  for (unsigned avgKib : avgs) {
    const ChunkSizes sizes = SizesFor(avgKib);
    const auto oldChunks = ChunksOf(sizes, oldFile);
    const auto newChunks = ChunksOf(sizes, newFile);
    std::unordered_set<std::string> have;
    for (const Chunk& c : oldChunks) have.insert(c.digest);

    // The pack holds each distinct chunk once, in the new file's order; a client fetches the
    // stored chunks it lacks, adjacent ones in one range.
    std::unordered_set<std::string> packed;
    std::uint64_t missingChunks = 0, missingRaw = 0, missingStored = 0, ranges = 0, indexFlat = 0;
    bool lastMissing = false;
    std::unordered_map<std::string, std::size_t> storedOf;
    for (const Chunk& c : newChunks) {
      const bool inPack = packed.insert(c.digest).second;
      std::size_t stored = 0;
      const bool needed = inPack && !have.count(c.digest);
      if (needed) {
        stored = zstd.Stored(newFile.data + c.offset, c.size);
        ++missingChunks;
        missingRaw += c.size;
        missingStored += stored;
        if (!lastMissing) ++ranges;
      }
      if (inPack) lastMissing = needed;
      indexFlat += LeafRecord(c, needed ? stored : c.size);
    }

    // Two-level index: the top lists the groups (digest, chunk count); the client fetches the leaf
    // lists only of groups it cannot make from its own chunks.
    const auto oldGroups = GroupsOf(oldChunks);
    const auto newGroups = GroupsOf(newChunks);
    std::unordered_set<std::string> haveGroups;
    for (const auto& g : oldGroups) haveGroups.insert(g.first);
    std::uint64_t top = 0, leaves = 0, missingGroups = 0;
    std::size_t at = 0;
    for (const auto& g : newGroups) {
      std::uint64_t leaf = 0, length = 0;
      for (std::size_t i = at; i < at + g.second; ++i) {
        leaf += LeafRecord(newChunks[i], newChunks[i].size);
        length += newChunks[i].size;
      }
      // Content digest, chunk count, byte length, the leaf's offset, length and digest.
      top += 32 + Varint(g.second) + Varint(length) + Varint(indexFlat) + Varint(leaf) + 32;
      if (!haveGroups.count(g.first)) {
        ++missingGroups;
        leaves += leaf;
      }
      at += g.second;
    }
    std::printf(
        "ok avg_kib=%u chunks=%zu mean_chunk=%.0f missing_chunks=%llu missing_raw=%llu missing_stored=%llu "
        "ranges=%llu index_flat=%llu index_top=%llu groups=%zu missing_groups=%llu index_leaves=%llu "
        "fetch_flat=%llu fetch_tree=%llu\n",
        avgKib, newChunks.size(), static_cast<double>(newFile.size) / static_cast<double>(newChunks.size()),
        static_cast<unsigned long long>(missingChunks), static_cast<unsigned long long>(missingRaw),
        static_cast<unsigned long long>(missingStored), static_cast<unsigned long long>(ranges),
        static_cast<unsigned long long>(indexFlat), static_cast<unsigned long long>(top), newGroups.size(),
        static_cast<unsigned long long>(missingGroups), static_cast<unsigned long long>(leaves),
        static_cast<unsigned long long>(missingStored + indexFlat),
        static_cast<unsigned long long>(missingStored + top + leaves));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "speed" && argc == 5)
      return Speed(argv[2], static_cast<unsigned>(std::atoi(argv[3])), std::atoi(argv[4]));
    if (command == "fetch" && argc >= 6) {
      std::vector<unsigned> avgs;
      for (int i = 5; i < argc; ++i) avgs.push_back(static_cast<unsigned>(std::atoi(argv[i])));
      return Fetch(argv[2], argv[3], std::atoi(argv[4]), avgs);
    }
    std::fprintf(stderr, "usage: %s speed FILE AVG_KIB LEVEL | fetch OLD NEW LEVEL AVG_KIB...\n", argv[0]);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
