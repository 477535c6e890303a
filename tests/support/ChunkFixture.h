// The chunk files of a test release, made from its archive's manifest and the content of its large
// entries: the descriptor, the binary index and one pack of every chunk (zstd, or raw when that is
// not smaller), laid out as the format says, so the component's chunk path can be tried against
// exact bytes and against each of them damaged.
#pragma once

#include "ChunkIndex.h"
#include "Manifest.h"

#include <cstddef>
#include <map>
#include <string>

namespace korvanta::test {

struct ChunkRelease {
  platform::ChunkDescriptor descriptor;
  std::string index;                         // Update.chunks
  std::map<std::string, std::string> files;  // "chunks/<sha256>.pack" -> its bytes
  // The descriptor's text, signed when a secret key is given.
  std::string DescriptorText(const std::string& secretKeyBase64 = "") const;
};

// `contents` maps manifest entry numbers to their uncompressed content.
ChunkRelease MakeChunkRelease(const platform::Manifest& manifest, const std::map<std::size_t, std::string>& contents,
                              const platform::ChunkSizes& sizes);

// Adds a delta of entry `entry` from `old` to its content `now`: windows of `windowBytes` cut at
// chunk ends, each a zstd frame against the whole old content as its prefix, in
// files["deltas/<sha256>.zst"].
void AddDelta(ChunkRelease& release, std::size_t entry, const std::string& old, const std::string& now,
              std::uint64_t windowBytes);

}  // namespace korvanta::test
