// The chunk index of a release: its large entries cut into content-defined chunks, the chunks no
// earlier release published stored in one new pack, and deltas from the last releases' content.
// What it writes lies beside Update.zip; the manifest stays as it is (see docs/MANIFEST.md).
#pragma once

#include "ChunkIndex.h"
#include "HashCache.h"
#include "Manifest.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::publish {

// Below this an entry keeps the entry-level path only: a 32 MiB entry is about 2,000 chunks, and a
// smaller one gains less from a partial fetch than its index and requests cost; most change whole.
inline constexpr std::uint64_t kDefaultChunkThreshold = 32 * 1024 * 1024;
// Deltas are made from this many of the latest earlier releases.
inline constexpr std::size_t kDefaultDeltaReleases = 3;

struct ChunkOptions {
  std::uint64_t threshold = kDefaultChunkThreshold;  // entries of at least this many bytes are chunked
  // Output folders of earlier releases (each holding its Update.zip.chunks, Update.chunks,
  // Update.zip.manifest and chunks/), or folders whose subfolders are such outputs.
  std::vector<std::filesystem::path> previous;
  std::size_t deltaReleases = kDefaultDeltaReleases;
  // Threads that cut, digest and compress the new chunks; 0: one a processor. The files written
  // are the same whatever the number.
  std::size_t threads = 0;
};

struct ChunkPrepared {
  bool any = false;  // false: no entry reaches the threshold, and nothing was written
  std::filesystem::path folder;  // holds Update.chunks, Update.zip.chunks, chunks/ and deltas/
  std::vector<std::string> packFiles;   // "chunks/<sha256>.pack", every pack the index names
  std::vector<std::filesystem::path> packSources;  // where each of them lies now
  std::string newPack;                  // the pack this release adds; empty when it adds none
  std::vector<std::string> deltaFiles;  // "deltas/<sha256>.zst"
  std::size_t chunkedEntries = 0, chunks = 0, newChunks = 0, previousReleases = 0, windows = 0;
  std::uint64_t chunkedBytes = 0, newChunkBytes = 0, newPackBytes = 0, deltaBytes = 0;
  double seconds = 0, cpuSeconds = 0;  // the wall and processor time it took, for the report
};

// The stamps (size, times, inode) of the files under a folder, by their path relative to it, taken
// before the archive is built: a file chunked later with the same stamp holds the bytes archived.
std::map<std::string, platform::FileStamp> StampFiles(const std::filesystem::path& folder);

// Cuts every entry of `manifest` (the archive just built from `newFiles`) of at least the threshold,
// reads the earlier releases, and writes into `staging` (a new, empty folder) the index, the new
// pack, the deltas and the descriptor signed with `secretKey`. Reads everything back: the
// descriptor parsed and verified, every top and leaf read, every delta frame decoded against its old
// ranges to exactly the new bytes. Throws PublishError on any refusal or mismatch.
// `stamps` are StampFiles(newFiles) from before the archive was built.
ChunkPrepared PrepareChunks(const platform::Manifest& manifest, const std::filesystem::path& newFiles,
                            const std::map<std::string, platform::FileStamp>& stamps,
                            const std::filesystem::path& staging, std::string_view secretKey,
                            const ChunkOptions& options);

}  // namespace korvanta::publish
