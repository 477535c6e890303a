// The chunk index of a release: what lets an updater fetch only the changed parts of a large entry.
//
// Two files beside Update.zip and its manifest (which stays in its first form, so Updaters that
// refuse unknown records keep their entry-level path):
//
// "Update.zip.chunks", a signed text descriptor with the conventions of the manifest (UTF-8, LF,
// one blank between fields, decimal numbers in one spelling, lowercase hex SHA-256):
//   korvanta-chunks 1
//   version <version>
//   archive <size> <sha256>
//   chunksizes <min> <avg> <max>
//   index <size> <sha256>                                 Update.chunks
//   pack <n> <size> <sha256>                              n = 0, 1, ...; chunks/<sha256>.pack
//   chunked <entry-number> <size> <sha256> <top-offset> <top-length> <top-sha256>
//   delta <old-content-sha256> <entry-number> <size> <sha256>    deltas/<sha256>.zst
//   window <new-offset> <new-length> <new-sha256> <frame-offset> <frame-length> <old>+<len>[,<old>+<len>...]
//   signature <base64>                                    (optional; always the last line)
// The signature is Ed25519 over ChunkDescriptorSignatureMessage(version, every byte before it).
//
// "Update.chunks", binary, per chunked entry one top and its leaves (unsigned LEB128 varints,
// digests as 32 raw bytes):
//   TOP  = "KCT1" varint(groups) { digest32(group) varint(chunks) varint(bytes) varint(leafOffset)
//                                  varint(leafLength) digest32(leaf sha256) }
//   LEAF = "KCL1" varint(chunks) { digest32(chunk) varint(size) varint(storedSize) varint(pack)
//                                  varint(packOffset) u8(codec) }
//
// Every reader here refuses, with a reason, anything but exactly this form, and checks every count
// and size against the limits below before it allocates: the bytes come from a server.
#pragma once

#include "Chunker.h"
#include "Manifest.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::platform {

inline constexpr std::string_view kChunksFirstLine = "korvanta-chunks 1";
// The descriptor's file name beside the archive, and the index it names.
inline constexpr std::string_view kChunksDescriptorName = "Update.zip.chunks";
inline constexpr std::string_view kChunkIndexName = "Update.chunks";
// A larger descriptor is not read, as for the manifest.
inline constexpr std::size_t kMaxChunksDescriptorBytes = 16 * 1024 * 1024;

// The sizes every release is cut with (the descriptor names them, so another set stays readable).
inline constexpr ChunkSizes kReleaseChunkSizes{4096, 16384, 65536};
// The largest chunk a descriptor may name: bounds what one chunk costs a reader in memory.
inline constexpr std::uint32_t kMaxChunkSizeLimit = 1024 * 1024;

// Groups: the chunk list is cut after a chunk whose digest's first byte is below this (one chunk
// in 64), and after the group's kMaxGroupChunks-th chunk.
inline constexpr std::uint8_t kGroupCutBelow = 4;
inline constexpr std::size_t kMaxGroupChunks = 256;
// A top larger than this is refused (about 210,000 groups: some 200 GiB at 16 KiB chunks).
inline constexpr std::uint64_t kMaxTopBytes = 16 * 1024 * 1024;
// The largest leaf there can be: its header and kMaxGroupChunks chunks with the longest varints.
inline constexpr std::uint64_t kMaxLeafBytes = 4 + 10 + kMaxGroupChunks * (32 + 10 + 10 + 10 + 10 + 1);

// Deltas: a window of new content is at most this long, and its old ranges together at most
// kMaxDeltaSourceBytes, so a decoder holds at most 192 MiB besides zstd's own state.
inline constexpr std::uint64_t kMaxDeltaWindowBytes = 64 * 1024 * 1024;
inline constexpr std::uint64_t kMaxDeltaSourceBytes = 128 * 1024 * 1024;
// A delta frame's window reaches back over its window and its prefix, so it may need up to
// 2^28 bytes, one more than zstd's decoders accept by default: a client sets ZSTD_d_windowLogMax to
// this (the frame is decoded in one call into its window's buffer; no second window is allocated).
inline constexpr int kMaxDeltaWindowLog = 28;

// A SHA-256 as 32 raw bytes.
using ChunkDigest = std::array<std::uint8_t, 32>;

ChunkDigest DigestOf(const void* data, std::size_t size);
// The raw digest of 64 lowercase hex digits; nothing for any other text.
std::optional<ChunkDigest> DigestFromHex(std::string_view hex);
std::string DigestHex(const ChunkDigest& digest);

// ---- the descriptor ----

struct ChunkPack {
  std::uint64_t size = 0;
  std::string sha256;  // the pack's file is chunks/<sha256>.pack
  friend bool operator==(const ChunkPack&, const ChunkPack&) = default;
};

struct ChunkedEntry {
  std::uint64_t entry = 0;  // 0-based index into the manifest's entries
  std::uint64_t size = 0;   // the entry's uncompressed size and content digest, as in the manifest
  std::string sha256;
  ByteRange top;  // where the entry's TOP lies in Update.chunks
  std::string topSha256;
  friend bool operator==(const ChunkedEntry&, const ChunkedEntry&) = default;
};

struct DeltaWindow {
  ByteRange range;  // the new content it makes
  std::string sha256;  // of those new bytes
  ByteRange frame;  // its zstd frame in the delta file
  // The old content's ranges, concatenated in this order, are the frame's prefix dictionary.
  // Empty (written "0+0") when nothing of the old content matches the window.
  std::vector<ByteRange> oldRanges;
  friend bool operator==(const DeltaWindow&, const DeltaWindow&) = default;
};

struct ChunkDelta {
  std::string oldSha256;  // the installed content it applies to
  std::uint64_t entry = 0;
  std::uint64_t size = 0;  // the delta file's size and digest: deltas/<sha256>.zst
  std::string sha256;
  // Ascending, tiling the entry's content from 0 to its size at chunk ends; their frames tile the
  // delta file from 0 to its size in the same order.
  std::vector<DeltaWindow> windows;
  friend bool operator==(const ChunkDelta&, const ChunkDelta&) = default;
};

struct ChunkDescriptor {
  std::string version;
  std::uint64_t archiveSize = 0;
  std::string archiveSha256;
  ChunkSizes sizes = kReleaseChunkSizes;
  std::uint64_t indexSize = 0;
  std::string indexSha256;
  std::vector<ChunkPack> packs;       // pack n is packs[n]
  std::vector<ChunkedEntry> chunked;  // entry numbers strictly ascending
  std::vector<ChunkDelta> deltas;     // each (old content, entry) at most once; entry is a chunked one
};

// Why the descriptor's records disagree with one another or break a limit; nothing when they fit.
// Packs none empty, and at least one when any entry is chunked; chunk sizes valid and max <= kMaxChunkSizeLimit; chunked entries ascending,
// their tops inside the index and at most kMaxTopBytes; deltas of chunked entries, their windows
// and frames tiling as said above, windows at most kMaxDeltaWindowBytes, old ranges at most
// kMaxDeltaSourceBytes together.
std::optional<std::string> ChunkDescriptorProblem(const ChunkDescriptor& descriptor);

// Why the descriptor does not belong with this manifest (its version, archive, or a chunked entry
// whose number, size or digest is not the manifest's); nothing when it does.
std::optional<std::string> ChunkDescriptorManifestProblem(const ChunkDescriptor& descriptor, const Manifest& manifest);

// The descriptor's text without a signature line. Throws std::invalid_argument when it would not
// read back as itself (ChunkDescriptorProblem, a malformed version or digest).
std::string ChunkDescriptorText(const ChunkDescriptor& descriptor);

// What the publisher signs: "korvanta-chunks-v1\nversion=<version>\n" followed by the body.
// Nothing when the version holds a line break.
std::optional<std::string> ChunkDescriptorSignatureMessage(std::string_view version, std::string_view body);

// The text with its signature line; throws std::invalid_argument for a malformed key.
std::string SignedChunkDescriptorText(const ChunkDescriptor& descriptor, std::string_view secretKeyBase64);

struct ParsedChunkDescriptor {
  ChunkDescriptor descriptor;
  std::string body;       // every byte before the signature line
  std::string signature;  // base64; empty when there is none
};

// Reads a descriptor's bytes. Nothing, with the reason in `why`, for anything but the form above:
// another first line, a missing, unknown, repeated or misplaced record, a malformed number or
// digest, text after the signature, more than kMaxChunksDescriptorBytes, or ChunkDescriptorProblem.
std::optional<ParsedChunkDescriptor> ParseChunkDescriptor(std::string_view bytes, std::string* why);

// True only when the descriptor carries a signature that verifies with the key for its body and
// `version` (the page's), and its own version is that one.
bool VerifyChunkDescriptor(const ParsedChunkDescriptor& parsed, std::string_view publicKeyBase64,
                           std::string_view version);

// ---- the binary index ----

struct ChunkGroup {
  ChunkDigest digest{};  // GroupDigest of its chunks
  std::uint32_t chunkCount = 0;
  std::uint64_t byteLength = 0;  // its chunks' sizes added
  ByteRange leaf;                // where its LEAF lies in Update.chunks
  ChunkDigest leafSha256{};
  friend bool operator==(const ChunkGroup&, const ChunkGroup&) = default;
};

enum class ChunkCodec : std::uint8_t { kRaw = 0, kZstd = 1 };

struct ChunkRecord {
  ChunkDigest digest{};  // SHA-256 of the chunk's uncompressed bytes
  std::uint32_t size = 0;
  std::uint32_t storedSize = 0;  // its bytes in the pack
  std::uint32_t pack = 0;
  std::uint64_t packOffset = 0;
  ChunkCodec codec = ChunkCodec::kRaw;  // kZstd: one frame of just this chunk, smaller than size
  friend bool operator==(const ChunkRecord&, const ChunkRecord&) = default;
};

std::string ChunkTopBytes(std::span<const ChunkGroup> groups);
std::string ChunkLeafBytes(std::span<const ChunkRecord> chunks);

// The groups of an entry's TOP. `entry` is its `chunked` record and `descriptor` the descriptor
// holding it: the groups' lengths must add up to the entry's size, each group hold 1 to
// kMaxGroupChunks chunks of at most the maximum chunk size, every leaf lie inside the index and be
// at most kMaxLeafBytes. The bytes' own digest is the caller's check (entry.topSha256).
std::optional<std::vector<ChunkGroup>> ReadChunkTop(std::string_view bytes, const ChunkDescriptor& descriptor,
                                                    const ChunkedEntry& entry, std::string* why);

// The chunks of a group's LEAF: exactly group.chunkCount chunks whose sizes add up to
// group.byteLength, none above the maximum chunk size nor below the minimum unless it ends the
// entry (`lastGroup`), whose digests give group.digest and follow the group rule, each stored in a
// pack of the descriptor inside its size, raw at its size or zstd in fewer bytes. The bytes' own
// digest is the caller's check (group.leafSha256).
std::optional<std::vector<ChunkRecord>> ReadChunkLeaf(std::string_view bytes, const ChunkDescriptor& descriptor,
                                                      const ChunkGroup& group, bool lastGroup, std::string* why);

// ---- the group rule, the same for the publisher and every updater ----

struct GroupSpan {
  std::size_t first = 0;  // index of its first chunk in the entry's list
  std::size_t count = 0;
  ChunkDigest digest{};
  friend bool operator==(const GroupSpan&, const GroupSpan&) = default;
};

// Whether a group ends after this chunk by its digest (the 256-chunk cut aside).
inline bool EndsGroup(const ChunkDigest& chunk) { return chunk[0] < kGroupCutBelow; }
// SHA-256 of the chunks' digests concatenated.
ChunkDigest GroupDigest(std::span<const ChunkDigest> chunks);
// An entry's chunk list cut into groups, in order.
std::vector<GroupSpan> GroupChunks(std::span<const ChunkDigest> chunks);

}  // namespace korvanta::platform
