// The chunk lists of large installed files, remembered in the installation's private folder beside
// the hash cache, so an update that fetches only a file's changed chunks does not cut the whole file
// again. A file is known by its path and its stamp, as in the hash cache, and by the chunk sizes it
// was cut with: any difference is a miss, and the file is chunked afresh (its content digest comes
// from the same pass).
#pragma once

#include "Chunker.h"
#include "Folder.h"
#include "HashCache.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvanta::platform {

// A SHA-256 as 32 raw bytes (the chunk index's form).
using ChunkDigest = std::array<std::uint8_t, 32>;

struct FileChunk {
  ChunkDigest digest{};  // SHA-256 of the chunk's bytes
  std::uint32_t size = 0;
  friend bool operator==(const FileChunk&, const FileChunk&) = default;
};

// A file's content cut by the Chunker: its chunks in order and the whole content's SHA-256.
struct FileChunks {
  FileStamp stamp;
  ChunkSizes sizes;
  std::string sha256;  // lowercase hex
  std::vector<FileChunk> chunks;
};

// The cache's file in the private folder (kInstallFolderName).
inline constexpr char kChunkCacheName[] = "chunk-cache";
// A larger cache is not read, and files past it are not saved: about 700,000 chunks, 11 GiB of
// content at 16 KiB chunks.
inline constexpr std::size_t kMaxChunkCacheBytes = 64 * 1024 * 1024;

class ChunkCache {
 public:
  ChunkCache() = default;
  // The cache of the installation folder `base`; empty when there is none, or when it is not a
  // regular file, too large or malformed anywhere (a damaged cache only means chunking again).
  static ChunkCache Load(NativeFolder base);
  static ChunkCache FromText(std::string_view text);
  // The file's bytes for what Save keeps: the remembered files whose stamps had settled
  // (kHashCacheSettleNs before `hashingBeganNs`), as many as fit in kMaxChunkCacheBytes.
  std::string ToText(std::int64_t hashingBeganNs) const;

  // The chunks remembered for `path` with exactly this stamp and these sizes.
  const FileChunks* Find(std::string_view path, const FileStamp& stamp, const ChunkSizes& sizes) const;
  // Keeps the chunks for the next Save; files not remembered this time leave the cache.
  void Remember(std::string_view path, FileChunks chunks);
  // Content about to be installed at `path`, whose stamp is not known yet: kept with a zero stamp
  // and found by its digest, once the file read has given it. Kept beside the installed file's own
  // entry, which an install that fails leaves true.
  void RememberContent(std::string_view path, FileChunks chunks);
  const FileChunks* FindContent(std::string_view path, std::string_view sha256, const ChunkSizes& sizes) const;
  // Whether such content is remembered for `path` (worth digesting the file to find it).
  bool HasContent(std::string_view path, const ChunkSizes& sizes) const;
  // Drops what is remembered under `path`'s stamp (its content entry stays): lines found wrong.
  void Forget(std::string_view path);

  // Replaces the cache file atomically in the private folder, as HashCache::Save does.
  bool Save(NativeFolder base, std::int64_t hashingBeganNs) const;

 private:
  struct Entry {
    FileChunks chunks;
    bool remembered = false;
  };
  std::unordered_map<std::string, Entry> entries_;   // by the file's stamp
  std::unordered_map<std::string, Entry> contents_;  // by content digest, zero stamp
};

#ifndef _WIN32
// Cuts the open regular file `fd` into chunks and digests it in one pass, reading in blocks of
// `buffer`'s size (and one more block of its own); a helper thread cuts while this one reads and
// digests. `between` runs on the calling thread after each block (it may throw to stop). Nothing
// when a read fails or the file changed while it was read (its stamp before and after differ).
std::optional<FileChunks> ChunkFile(int fd, const ChunkSizes& sizes, std::vector<unsigned char>& buffer,
                                    const std::function<void()>& between = {});
// The same pass without the chunks' digests (left zero): the boundaries and the whole content's
// digest, a third less processor time. For a file whose chunks may never be needed: DigestChunks
// fills them in when they are. Such a list must not be remembered until then.
std::optional<FileChunks> CutFile(int fd, const ChunkSizes& sizes, std::vector<unsigned char>& buffer,
                                  const std::function<void()>& between = {});
// Digests the chunks of `file` (cut by CutFile from `fd`) by reading them again, on two threads;
// `between` runs on the calling thread before each block it takes (at least once; it may throw to
// stop). False when a read fails, a chunk is larger
// than kMaxChunkSizeLimit, or the file's stamp is no longer the cut's: the digests are then not all
// filled in.
bool DigestChunks(int fd, FileChunks& file, const std::function<void()>& between = {});
#endif

}  // namespace korvanta::platform
