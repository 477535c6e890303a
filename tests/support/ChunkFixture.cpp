/*
 * Builds chunked test releases in memory. MakeChunkRelease cuts each entry's content into chunks
 * and stores each distinct chunk once in a single pack, compressed with zstd only when that is
 * smaller. It appends each group's leaf bytes, then the entry's top bytes, to one index blob and
 * records offsets, sizes and digests in the descriptor. AddDelta then adds, for one entry, a delta
 * file of zstd windows compressed against the old content and lists them in the same descriptor.
 * DescriptorText turns the finished descriptor into text, signing it when a key is given.
 */
#include "ChunkFixture.h"

#include "Chunker.h"
#include "Signing.h"

#include <zstd.h>

#include <map>
#include <vector>

namespace korvanta::test {

namespace p = korvanta::platform;

// An empty key yields the unsigned text; any other key signs the descriptor with it.
std::string ChunkRelease::DescriptorText(const std::string& secretKeyBase64) const {
  return secretKeyBase64.empty() ? p::ChunkDescriptorText(descriptor)
                                 : p::SignedChunkDescriptorText(descriptor, secretKeyBase64);
}

// Entries are visited in ascending key order, so index layout follows entry number. A key missing
// from manifest.entries makes at() throw std::out_of_range.
ChunkRelease MakeChunkRelease(const p::Manifest& manifest, const std::map<std::size_t, std::string>& contents,
                              const p::ChunkSizes& sizes) {
  ChunkRelease release;
  p::ChunkDescriptor& d = release.descriptor;
  d.version = manifest.version;
  d.archiveSize = manifest.archiveSize;
  d.archiveSha256 = manifest.archiveSha256;
  d.sizes = sizes;
  std::string pack;
  // Deduplication spans all entries: a repeated chunk gets one pack copy, and every record of it
  // shares the same packOffset.
  std::map<p::ChunkDigest, p::ChunkRecord> stored;  // each chunk once
  for (const auto& [entry, content] : contents) {
    const std::vector<std::uint64_t> ends = p::ChunkEnds(sizes, content.data(), content.size());
    std::vector<p::ChunkRecord> records;
    std::vector<p::ChunkDigest> digests;
    std::uint64_t start = 0;
    for (const std::uint64_t end : ends) {
      // Each chunk is the half-open span [start, end) taken from ChunkEnds' end offsets.
      const std::string_view bytes = std::string_view(content).substr(start, end - start);
      const p::ChunkDigest digest = p::DigestOf(bytes.data(), bytes.size());
      auto found = stored.find(digest);
      if (found == stored.end()) {
        // packOffset is the pack's length before this chunk is appended.
        p::ChunkRecord record{digest, static_cast<std::uint32_t>(bytes.size()), 0, 0, pack.size(), p::ChunkCodec::kRaw};
        std::string frame(ZSTD_compressBound(bytes.size()), '\0');
        const std::size_t made = ZSTD_compress(frame.data(), frame.size(), bytes.data(), bytes.size(), 3);
        // Compressed output is kept only when strictly smaller; a compression error or a 100-byte
        // chunk that compresses to 100 bytes is stored raw.
        if (!ZSTD_isError(made) && made < bytes.size()) {
          frame.resize(made);
          record.codec = p::ChunkCodec::kZstd;
          pack += frame;
        } else {
          pack += bytes;
        }
        // The stored size is the number of bytes just appended: for example, a pack growing from
        // 4096 to 4200 bytes gives 104.
        record.storedSize = static_cast<std::uint32_t>(pack.size() - record.packOffset);
        found = stored.emplace(digest, record).first;
      }
      records.push_back(found->second);
      digests.push_back(digest);
      start = end;
    }
    std::vector<p::ChunkGroup> groups;
    for (const p::GroupSpan& span : p::GroupChunks(digests)) {
      const std::string leaf = p::ChunkLeafBytes(std::span(records).subspan(span.first, span.count));
      p::ChunkGroup group;
      group.digest = span.digest;
      group.chunkCount = static_cast<std::uint32_t>(span.count);
      for (std::size_t i = span.first; i < span.first + span.count; ++i) group.byteLength += records[i].size;
      // The leaf's place is given as an offset and length within the index blob, taken before the
      // leaf is appended.
      group.leaf = {release.index.size(), leaf.size()};
      group.leafSha256 = p::DigestOf(leaf.data(), leaf.size());
      release.index += leaf;
      groups.push_back(group);
    }
    // The top record follows the entry's leaves, so in the index each entry's leaves come before
    // its top.
    const std::string top = p::ChunkTopBytes(groups);
    const p::ManifestEntry& e = manifest.entries.at(entry);
    d.chunked.push_back({entry, e.size, e.sha256, {release.index.size(), top.size()},
                         p::DigestHex(p::DigestOf(top.data(), top.size()))});
    release.index += top;
  }
  d.indexSize = release.index.size();
  d.indexSha256 = p::DigestHex(p::DigestOf(release.index.data(), release.index.size()));
  const std::string packSha = p::DigestHex(p::DigestOf(pack.data(), pack.size()));
  d.packs.push_back({pack.size(), packSha});
  // The single pack is named after its own digest.
  release.files["chunks/" + packSha + ".pack"] = pack;
  return release;
}

// Adjacent chunks are merged into one window until the window reaches windowBytes, and the last
// chunk always closes a window. With chunk ends 40, 90 and 130 and windowBytes 80, the windows are
// [0,90) and [90,130). Empty new content gives no windows and an empty file.
void AddDelta(ChunkRelease& release, std::size_t entry, const std::string& old, const std::string& now,
              std::uint64_t windowBytes) {
  p::ChunkDelta delta;
  delta.oldSha256 = p::DigestHex(p::DigestOf(old.data(), old.size()));
  delta.entry = entry;
  std::string file;
  const std::vector<std::uint64_t> ends = p::ChunkEnds(release.descriptor.sizes, now.data(), now.size());
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (ends[i] - start < windowBytes && i + 1 < ends.size()) continue;
    const std::string_view content = std::string_view(now).substr(start, ends[i] - start);
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 23);
    // Each window is compressed on its own with the whole old content as prefix, so it can be
    // decoded alone from the old file; the recorded reference range {0, old.size()} covers all of
    // it.
    ZSTD_CCtx_refPrefix(cctx, old.data(), old.size());
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    frame.resize(ZSTD_compress2(cctx, frame.data(), frame.size(), content.data(), content.size()));
    ZSTD_freeCCtx(cctx);
    delta.windows.push_back({{start, content.size()}, p::DigestHex(p::DigestOf(content.data(), content.size())),
                             {file.size(), frame.size()}, {{0, old.size()}}});
    file += frame;
    start = ends[i];
  }
  delta.size = file.size();
  delta.sha256 = p::DigestHex(p::DigestOf(file.data(), file.size()));
  // The delta file is named after its own digest, like the pack.
  release.files["deltas/" + delta.sha256 + ".zst"] = file;
  release.descriptor.deltas.push_back(std::move(delta));
}

}  // namespace korvanta::test
