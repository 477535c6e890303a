// The chunk descriptor and the binary index's readers on arbitrary bytes, all three untrusted in an
// update: they come from the server. Whatever the bytes: nothing throws; a reason comes with every
// refusal; what is read writes back as exactly the bytes it was read from (every number has one
// spelling); and what the readers accept keeps the limits a client allocates by.
#include "ChunkIndex.h"
#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace korvanta::platform;

namespace {

ChunkDigest Filled(std::uint8_t value) {
  ChunkDigest digest;
  digest.fill(value);
  return digest;
}

// The one-pack release that corpus/chunks/top.bin and leaf.bin describe: three chunks in one group,
// its leaf at offset 1000 of the index.
struct Fixed {
  ChunkDescriptor descriptor;
  ChunkedEntry entry;
  ChunkGroup group;

  Fixed() {
    descriptor.version = "1.0";
    descriptor.archiveSha256 = descriptor.indexSha256 = std::string(64, '0');
    descriptor.indexSize = 1 << 20;
    descriptor.packs = {{1 << 20, std::string(64, 'c')}};
    const std::vector<ChunkRecord> chunks = {{Filled(0x50), 8192, 8192, 0, 0, ChunkCodec::kRaw},
                                             {Filled(0x60), 8192, 4000, 0, 8192, ChunkCodec::kZstd},
                                             {Filled(0x01), 100, 100, 0, 12192, ChunkCodec::kRaw}};
    const std::vector<ChunkDigest> digests = {chunks[0].digest, chunks[1].digest, chunks[2].digest};
    const std::string leaf = ChunkLeafBytes(chunks);
    group = {GroupDigest(digests), 3, 16484, {1000, leaf.size()}, DigestOf(leaf.data(), leaf.size())};
    entry = {0, 16484, std::string(64, '1'), {0, ChunkTopBytes({&group, 1}).size()}, std::string(64, '2')};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string why;
  if (const auto parsed = ParseChunkDescriptor(input, &why)) {
    const ChunkDescriptor& d = parsed->descriptor;
    FUZZ_CHECK(ChunkDescriptorText(d) == parsed->body);
    FUZZ_CHECK(input.substr(0, parsed->body.size()) == parsed->body);
    FUZZ_CHECK(parsed->signature.empty() == (parsed->body.size() == input.size()));
    FUZZ_CHECK(d.sizes.max <= kMaxChunkSizeLimit);
    for (const ChunkDelta& delta : d.deltas)
      for (const DeltaWindow& w : delta.windows) {
        FUZZ_CHECK(w.range.length <= kMaxDeltaWindowBytes);
        std::uint64_t source = 0;
        for (const ByteRange& r : w.oldRanges) source += r.length;
        FUZZ_CHECK(source <= kMaxDeltaSourceBytes);
      }
  } else {
    FUZZ_CHECK(!why.empty());
  }

  static const Fixed fixed;
  why.clear();
  if (const auto groups = ReadChunkTop(input, fixed.descriptor, fixed.entry, &why)) {
    FUZZ_CHECK(ChunkTopBytes(*groups) == input);
    std::uint64_t total = 0;
    for (const ChunkGroup& g : *groups) {
      FUZZ_CHECK(g.chunkCount >= 1 && g.chunkCount <= kMaxGroupChunks);
      FUZZ_CHECK(g.leaf.length <= kMaxLeafBytes && g.leaf.end() <= fixed.descriptor.indexSize);
      total += g.byteLength;
    }
    FUZZ_CHECK(total == fixed.entry.size);
  } else {
    FUZZ_CHECK(!why.empty());
  }

  for (const bool lastGroup : {true, false}) {
    why.clear();
    if (const auto chunks = ReadChunkLeaf(input, fixed.descriptor, fixed.group, lastGroup, &why)) {
      FUZZ_CHECK(ChunkLeafBytes(*chunks) == input);
      FUZZ_CHECK(chunks->size() == fixed.group.chunkCount);
      for (const ChunkRecord& c : *chunks) {
        FUZZ_CHECK(c.size >= 1 && c.size <= fixed.descriptor.sizes.max);
        FUZZ_CHECK(c.pack < fixed.descriptor.packs.size());
        FUZZ_CHECK(c.packOffset + c.storedSize <= fixed.descriptor.packs[c.pack].size);
      }
    } else {
      FUZZ_CHECK(!why.empty());
    }
  }
  return 0;
}
