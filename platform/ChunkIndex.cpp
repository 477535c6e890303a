/*
 * Converts SHA-256 digests between 32 raw bytes and lowercase hex, and reads and writes the two
 * layers of a chunked update. The first layer is the signed text descriptor, which names the
 * archive, chunk sizes, index, packs, chunked entries and deltas. The second is the binary index,
 * in which each chunked entry has a top listing its groups and each group has a leaf listing its
 * chunks. ParseChunkDescriptor takes lines in a fixed stage order, ReadRecord fills each record
 * in, and ChunkDescriptorProblem checks the whole descriptor before VerifyChunkDescriptor checks
 * the signature over the kept body. ReadChunkTop and ReadChunkLeaf then bound every count and
 * length by the remaining bytes and by the descriptor before trusting it. Each writer emits
 * exactly the order its reader expects, and GroupChunks and GroupDigest define the group rule that
 * the leaf reader enforces.
 */
#include "ChunkIndex.h"

#include "Log.h"
#include "RecordText.h"
#include "Signing.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <utility>

namespace korvanta::platform {

namespace {

using record_text::Decimal;
using record_text::Fields;
using record_text::HasControlCharacter;
using record_text::VersionProblem;

// Passed to VersionedMessage, together with the version and the body, to build the message that is
// signed and verified.
constexpr std::string_view kSignatureHeader = "korvanta-chunks-v1";
// Every top and every leaf starts with its own four-byte magic, so bytes taken from the wrong
// range of the index fail at once.
constexpr std::string_view kTopMagic = "KCT1";
constexpr std::string_view kLeafMagic = "KCL1";
// The fewest bytes a group takes in a TOP and a chunk in a LEAF (one-byte varints): counts are
// checked against what is left before anything is allocated for them.
constexpr std::size_t kMinGroupBytes = 32 + 4 + 32;
// A group is 32 + 4 + 32 = 68 bytes at the least (two digests and four one-byte varints), and a
// chunk is 32 + 4 + 1 = 37 (a digest, four varints and the codec byte). For example, 740 bytes
// left after a leaf's count can hold at most 20 chunks.
constexpr std::size_t kMinChunkBytes = 32 + 4 + 1;

// This accepts lowercase digits only; any other character gives -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Adds only when the result stays within `limit`, and leaves `sum` unchanged otherwise. Testing
// `value > limit` first keeps `limit - value` from wrapping. Example: sum 90, value 20, limit 100
// gives 90 > 80, so false.
bool AddWithin(std::uint64_t& sum, std::uint64_t value, std::uint64_t limit) {
  if (value > limit || sum > limit - value) return false;
  sum += value;
  return true;
}

// Checking the offset first lets the length be compared with `size - offset` without overflow. A
// range that is empty and sits exactly at `size` counts as inside.
bool Inside(ByteRange range, std::uint64_t size) { return range.offset <= size && range.length <= size - range.offset; }

}  // namespace

// Hashes through Sha256's hex form and converts back. The dereference expects DigestFromHex to
// accept whatever FinalHex returns.
ChunkDigest DigestOf(const void* data, std::size_t size) {
  Sha256 hash;
  hash.Update(static_cast<const unsigned char*>(data), size);
  return *DigestFromHex(hash.FinalHex());
}

// Once IsSha256Hex has accepted the text, every character is taken to be one HexValue knows, so no
// -1 reaches the arithmetic.
std::optional<ChunkDigest> DigestFromHex(std::string_view hex) {
  if (!IsSha256Hex(hex)) return std::nullopt;
  ChunkDigest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i)
    digest[i] = static_cast<std::uint8_t>(HexValue(hex[2 * i]) * 16 + HexValue(hex[2 * i + 1]));
  return digest;
}

// Two digits per byte, high nibble first: the byte 0x3a becomes "3a".
std::string DigestHex(const ChunkDigest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (const std::uint8_t byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

// ---- the descriptor ----

std::optional<std::string> ChunkDescriptorProblem(const ChunkDescriptor& d) {
  // Returns the first problem found as a short phrase, or nothing when the descriptor is
  // consistent. Both the writer and the parser rely on it: neither produces a descriptor it
  // refuses.
  if (auto problem = VersionProblem(d.version)) return problem;
  if (!IsSha256Hex(d.archiveSha256) || !IsSha256Hex(d.indexSha256)) return "a malformed SHA-256";
  try {
    CheckChunkSizes(d.sizes);
  } catch (const std::invalid_argument&) {
    return "chunk sizes the chunker cannot cut with";
  }
  // This cap applies on top of what CheckChunkSizes allows. DigestChunks relies on it: its
  // one-mebibyte reads must hold any single chunk.
  if (d.sizes.max > kMaxChunkSizeLimit) return "a maximum chunk size above " + std::to_string(kMaxChunkSizeLimit);

  for (std::size_t n = 0; n < d.packs.size(); ++n) {
    if (d.packs[n].size == 0) return "pack " + std::to_string(n) + " is empty";
    if (!IsSha256Hex(d.packs[n].sha256)) return "pack " + std::to_string(n) + " has a malformed SHA-256";
  }
  // A chunked entry's chunks lie in packs: without one, no leaf could name them.
  if (d.packs.empty() && !d.chunked.empty()) return "chunked entries but no pack";

  for (std::size_t i = 0; i < d.chunked.size(); ++i) {
    const ChunkedEntry& c = d.chunked[i];
    const std::string name = "chunked entry " + std::to_string(c.entry);
    // Chunked entries must strictly increase by entry number, which lets the delta check below
    // find an entry with lower_bound.
    if (i > 0 && c.entry <= d.chunked[i - 1].entry) return name + " is repeated or out of order";
    if (!IsSha256Hex(c.sha256) || !IsSha256Hex(c.topSha256)) return name + " has a malformed SHA-256";
    if (!Inside(c.top, d.indexSize)) return name + ": its top does not lie inside the index";
    // A top must hold at least its magic and a one-byte group count, which is 5 bytes.
    if (c.top.length < kTopMagic.size() + 1 || c.top.length > kMaxTopBytes)
      return name + ": its top's length is impossible";
  }

  // One delta is allowed per pair of starting content and entry. The same old content may still
  // lead to several different entries.
  std::set<std::pair<std::string, std::uint64_t>> seen;
  for (const ChunkDelta& delta : d.deltas) {
    const std::string name = "the delta of entry " + std::to_string(delta.entry);
    if (!IsSha256Hex(delta.oldSha256) || !IsSha256Hex(delta.sha256)) return name + " has a malformed SHA-256";
    const auto chunked = std::lower_bound(d.chunked.begin(), d.chunked.end(), delta.entry,
                                          [](const ChunkedEntry& c, std::uint64_t entry) { return c.entry < entry; });
    if (chunked == d.chunked.end() || chunked->entry != delta.entry) return name + ": the entry is not chunked";
    // A delta must start from content other than the content it produces.
    if (delta.oldSha256 == chunked->sha256) return name + " starts from the content it makes";
    if (!seen.emplace(delta.oldSha256, delta.entry).second) return name + " from " + delta.oldSha256 + " is repeated";
    // newEnd and frameEnd mark where the next window must begin in the new file and in the delta's
    // frames, so the windows tile both with no gap or overlap. Example: windows of length 100 then
    // 50 must sit at offsets 0 and 100, leaving newEnd at 150.
    std::uint64_t newEnd = 0, frameEnd = 0;
    for (const DeltaWindow& w : delta.windows) {
      if (!IsSha256Hex(w.sha256)) return name + ": a window has a malformed SHA-256";
      if (w.range.offset != newEnd || w.frame.offset != frameEnd)
        return name + ": its windows or frames do not follow one another";
      if (w.range.length == 0 || w.range.length > kMaxDeltaWindowBytes)
        return name + ": a window is empty or longer than " + std::to_string(kMaxDeltaWindowBytes);
      if (w.frame.length == 0) return name + ": a window's frame is empty";
      // The running ends are bounded by the entry's size and the delta's size as they grow, so a
      // long list cannot wrap before the equality check after the loop.
      if (!AddWithin(newEnd, w.range.length, chunked->size) || !AddWithin(frameEnd, w.frame.length, delta.size))
        return name + ": its windows or frames run past their file";
      // `source` totals one window's old ranges, capped at kMaxDeltaSourceBytes. Each range must
      // also have offset plus length within 64 bits.
      std::uint64_t source = 0;
      for (const ByteRange& old : w.oldRanges) {
        if (old.length == 0 || old.offset > UINT64_MAX - old.length) return name + ": an impossible old range";
        if (!AddWithin(source, old.length, kMaxDeltaSourceBytes))
          return name + ": a window's old ranges exceed " + std::to_string(kMaxDeltaSourceBytes) + " bytes";
      }
    }
    // An empty window list passes here only when both the entry and the delta are 0 bytes long.
    if (newEnd != chunked->size || frameEnd != delta.size)
      return name + ": its windows or frames do not cover their file";
  }
  return std::nullopt;
}

std::optional<std::string> ChunkDescriptorManifestProblem(const ChunkDescriptor& d, const Manifest& m) {
  // Binds the descriptor to one manifest: the same version and archive, and each chunked entry
  // present with the manifest's size and digest.
  if (d.version != m.version) return "the chunk descriptor is for another version";
  if (d.archiveSize != m.archiveSize || d.archiveSha256 != m.archiveSha256)
    return "the chunk descriptor describes another archive";
  for (const ChunkedEntry& c : d.chunked) {
    if (c.entry >= m.entries.size()) return "chunked entry " + std::to_string(c.entry) + " is not in the manifest";
    const ManifestEntry& e = m.entries[static_cast<std::size_t>(c.entry)];
    if (c.size != e.size || c.sha256 != e.sha256)
      return "chunked entry " + std::to_string(c.entry) + " differs from the manifest's \"" + e.path + "\"";
  }
  return std::nullopt;
}

namespace {

// An empty list is written as "0+0", which ParseRanges reads back as empty; any other list is
// written like "10+5,40+2". A real range of 0+0 cannot occur, because zero-length old ranges are
// refused.
std::string RangesText(const std::vector<ByteRange>& ranges) {
  if (ranges.empty()) return "0+0";
  std::string text;
  for (const ByteRange& r : ranges) {
    if (!text.empty()) text += ',';
    text += std::to_string(r.offset) + "+" + std::to_string(r.length);
  }
  return text;
}

// The inverse of RangesText. Each comma-separated part needs a '+' between two decimals, so empty
// text or a trailing comma fails.
std::optional<std::vector<ByteRange>> ParseRanges(std::string_view text) {
  std::vector<ByteRange> ranges;
  if (text == "0+0") return ranges;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    const std::size_t plus = part.find('+');
    if (plus == std::string_view::npos) return std::nullopt;
    const auto offset = Decimal(part.substr(0, plus));
    const auto length = Decimal(part.substr(plus + 1));
    if (!offset || !length) return std::nullopt;
    ranges.push_back({*offset, *length});
    if (comma == std::string_view::npos) return ranges;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

// Refuses to write what ChunkDescriptorProblem rejects. Records go out in the parser's stage
// order, and packs are numbered by their position, which is what ReadRecord demands.
std::string ChunkDescriptorText(const ChunkDescriptor& d) {
  if (auto problem = ChunkDescriptorProblem(d)) throw std::invalid_argument("cannot write a chunk descriptor with " + *problem);
  const auto n = [](std::uint64_t value) { return std::to_string(value); };
  std::string text(kChunksFirstLine);
  text += "\nversion " + d.version + "\n";
  text += "archive " + n(d.archiveSize) + " " + d.archiveSha256 + "\n";
  text += "chunksizes " + n(d.sizes.min) + " " + n(d.sizes.avg) + " " + n(d.sizes.max) + "\n";
  text += "index " + n(d.indexSize) + " " + d.indexSha256 + "\n";
  for (std::size_t i = 0; i < d.packs.size(); ++i)
    text += "pack " + n(i) + " " + n(d.packs[i].size) + " " + d.packs[i].sha256 + "\n";
  for (const ChunkedEntry& c : d.chunked)
    text += "chunked " + n(c.entry) + " " + n(c.size) + " " + c.sha256 + " " + n(c.top.offset) + " " + n(c.top.length) +
            " " + c.topSha256 + "\n";
  for (const ChunkDelta& delta : d.deltas) {
    text += "delta " + delta.oldSha256 + " " + n(delta.entry) + " " + n(delta.size) + " " + delta.sha256 + "\n";
    for (const DeltaWindow& w : delta.windows)
      text += "window " + n(w.range.offset) + " " + n(w.range.length) + " " + w.sha256 + " " + n(w.frame.offset) + " " +
              n(w.frame.length) + " " + RangesText(w.oldRanges) + "\n";
  }
  return text;
}

std::optional<std::string> ChunkDescriptorSignatureMessage(std::string_view version, std::string_view body) {
  return record_text::VersionedMessage(kSignatureHeader, version, body);
}

// The signature line follows the body, and the parser keeps everything before that line as the
// body. The message verified is therefore built from the same bytes that were signed.
std::string SignedChunkDescriptorText(const ChunkDescriptor& descriptor, std::string_view secretKeyBase64) {
  const std::string body = ChunkDescriptorText(descriptor);
  const std::optional<std::string> message = ChunkDescriptorSignatureMessage(descriptor.version, body);
  // VersionedMessage gives nothing here; a version containing a line break is the reason this
  // error names.
  if (!message) throw std::invalid_argument("the chunk descriptor's version holds a line break");
  return body + "signature " + SignMessage(secretKeyBase64, *message) + "\n";
}

namespace {

// Logs the reason, hands it to the caller when asked, and always returns nothing, so callers can
// return its result directly.
std::optional<ParsedChunkDescriptor> RefuseDescriptor(std::string* why, std::string reason) {
  Log(log::kDownload, "chunk descriptor refused: " + reason);
  if (why) *why = std::move(reason);
  return std::nullopt;
}

// The records in their order; the ones from kPack on may repeat, `window` only after a delta.
enum Stage { kFirst, kVersion, kArchive, kChunkSizes, kIndex, kPack, kChunked, kDelta, kSignature, kDone };

// "window" shares kDelta with "delta". The parser itself checks that a delta came first.
std::optional<Stage> StageOf(std::string_view record) {
  if (record == "version") return kVersion;
  if (record == "archive") return kArchive;
  if (record == "chunksizes") return kChunkSizes;
  if (record == "index") return kIndex;
  if (record == "pack") return kPack;
  if (record == "chunked") return kChunked;
  if (record == "delta" || record == "window") return kDelta;
  if (record == "signature") return kSignature;
  return std::nullopt;
}

using Number = std::optional<std::uint64_t>;

// Fills one record's fields into `d`, returning a problem phrase or nothing. Only pack numbering
// and window placement are checked against earlier records here; the remaining cross-checks are
// left to ChunkDescriptorProblem.
std::optional<std::string> ReadRecord(std::string_view record, std::string_view rest, ChunkDescriptor& d) {
  const auto fields = [&](std::size_t count) { return Fields(rest, count, false); };
  const auto bad = [&] { return "a malformed \"" + std::string(record) + "\" record"; };
  if (record == "version") {
    if (auto problem = VersionProblem(rest)) return problem;
    d.version = std::string(rest);
  } else if (record == "archive" || record == "index") {
    const auto f = fields(2);
    const Number size = f ? Decimal((*f)[0]) : std::nullopt;
    if (!size || !IsSha256Hex((*f)[1])) return bad();
    (record == "archive" ? d.archiveSize : d.indexSize) = *size;
    (record == "archive" ? d.archiveSha256 : d.indexSha256) = std::string((*f)[1]);
  } else if (record == "chunksizes") {
    const auto f = fields(3);
    Number v[3];
    // Each size is bounded by UINT32_MAX, so the narrowing casts below keep every value intact.
    for (std::size_t i = 0; f && i < 3; ++i) v[i] = Decimal((*f)[i], UINT32_MAX);
    if (!f || !v[0] || !v[1] || !v[2]) return bad();
    d.sizes = {static_cast<std::uint32_t>(*v[0]), static_cast<std::uint32_t>(*v[1]), static_cast<std::uint32_t>(*v[2])};
  } else if (record == "pack") {
    const auto f = fields(3);
    const Number number = f ? Decimal((*f)[0]) : std::nullopt, size = f ? Decimal((*f)[1]) : std::nullopt;
    if (!number || !size || !IsSha256Hex((*f)[2])) return bad();
    // Packs must be numbered 0, 1, 2 and so on, in order, so a pack's number is also its index in
    // `packs`.
    if (*number != d.packs.size()) return "pack " + std::to_string(*number) + " where " + std::to_string(d.packs.size()) + " was due";
    d.packs.push_back({*size, std::string((*f)[2])});
  } else if (record == "chunked") {
    const auto f = fields(6);
    if (!f) return bad();
    const Number entry = Decimal((*f)[0]), size = Decimal((*f)[1]), offset = Decimal((*f)[3]), length = Decimal((*f)[4]);
    if (!entry || !size || !offset || !length || !IsSha256Hex((*f)[2]) || !IsSha256Hex((*f)[5])) return bad();
    d.chunked.push_back({*entry, *size, std::string((*f)[2]), {*offset, *length}, std::string((*f)[5])});
  } else if (record == "delta") {
    const auto f = fields(4);
    const Number entry = f ? Decimal((*f)[1]) : std::nullopt, size = f ? Decimal((*f)[2]) : std::nullopt;
    if (!entry || !size || !IsSha256Hex((*f)[0]) || !IsSha256Hex((*f)[3])) return bad();
    d.deltas.push_back({std::string((*f)[0]), *entry, *size, std::string((*f)[3]), {}});
  } else if (record == "window") {
    // Keeps `back()` valid even though the parser's stage check also forbids a window before any
    // delta.
    if (d.deltas.empty()) return "a \"window\" before any \"delta\"";
    const auto f = fields(6);
    if (!f) return bad();
    const Number offset = Decimal((*f)[0]), length = Decimal((*f)[1]), frameOffset = Decimal((*f)[3]),
                 frameLength = Decimal((*f)[4]);
    auto ranges = ParseRanges((*f)[5]);
    if (!offset || !length || !frameOffset || !frameLength || !IsSha256Hex((*f)[2]) || !ranges) return bad();
    d.deltas.back().windows.push_back(
        {{*offset, *length}, std::string((*f)[2]), {*frameOffset, *frameLength}, std::move(*ranges)});
  }
  return std::nullopt;
}

}  // namespace

std::optional<ParsedChunkDescriptor> ParseChunkDescriptor(std::string_view bytes, std::string* why) {
  // The size bound comes before any scanning. Requiring a final line feed guarantees that every
  // `find` below finds one, so `stop` is never npos.
  if (bytes.size() > kMaxChunksDescriptorBytes)
    return RefuseDescriptor(why, "the descriptor is larger than " + std::to_string(kMaxChunksDescriptorBytes) + " bytes");
  if (bytes.empty() || bytes.back() != '\n')
    return RefuseDescriptor(why, "the descriptor does not end with a line feed (cut short?)");

  ParsedChunkDescriptor parsed;
  ChunkDescriptor& d = parsed.descriptor;
  Stage stage = kFirst;
  std::size_t number = 0;
  for (std::size_t start = 0; start < bytes.size();) {
    const std::size_t stop = bytes.find('\n', start);
    const std::string_view line = bytes.substr(start, stop - start);
    const std::size_t lineStart = start;
    start = stop + 1;
    const std::string at = "line " + std::to_string(++number) + ": ";
    // Nothing may follow the signature line, since the body it signs ends just before it.
    if (stage == kDone) return RefuseDescriptor(why, at + "text after the signature line");
    if (HasControlCharacter(line)) return RefuseDescriptor(why, at + "a control character");
    if (stage == kFirst) {
      if (line != kChunksFirstLine)
        return RefuseDescriptor(why, "the first line is not \"" + std::string(kChunksFirstLine) +
                                         "\": not a chunk descriptor, or one of a form this program does not read");
      stage = kVersion;
      continue;
    }
    // The record name is the text up to the first space. A line with no space has no fields and is
    // refused.
    const std::string_view record = line.substr(0, line.find(' '));
    if (record.size() == line.size()) return RefuseDescriptor(why, at + "a record without fields");
    const std::string_view rest = line.substr(record.size() + 1);
    const std::optional<Stage> next = StageOf(record);
    if (!next) return RefuseDescriptor(why, at + "unknown record \"" + std::string(record) + "\"");
    // The single records come exactly in turn; the repeated ones in their order, window after delta.
    const bool inTurn = *next <= kIndex ? *next == stage : stage >= kPack && *next >= stage;
    if (!inTurn || (record == "window" && stage != kDelta))
      return RefuseDescriptor(why, at + "\"" + std::string(record) + "\" is missing before, repeated or out of order");
    if (record == "signature") {
      if (!IsWellFormedSignature(rest))
        return RefuseDescriptor(why, at + "the signature is not base64 of an Ed25519 signature");
      // The body ends just before the signature line, so it is exactly the text that
      // ChunkDescriptorText produced.
      parsed.body = std::string(bytes.substr(0, lineStart));
      parsed.signature = std::string(rest);
      stage = kDone;
      continue;
    }
    if (auto problem = ReadRecord(record, rest, d)) return RefuseDescriptor(why, at + *problem);
    // A single record moves the stage to the next record, while a repeatable one leaves the stage
    // at its own. After "index", for instance, the stage is kPack, so a descriptor with zero packs
    // still parses.
    stage = *next <= kIndex ? static_cast<Stage>(*next + 1) : *next;
  }
  // Packs, chunked entries and deltas may all be absent, but every record up to index is required.
  if (stage < kPack) return RefuseDescriptor(why, "the descriptor ends before its \"index\" line");
  // An unsigned descriptor keeps its whole text as the body with an empty signature, which
  // VerifyChunkDescriptor then refuses.
  if (stage != kDone) parsed.body = std::string(bytes);
  if (auto problem = ChunkDescriptorProblem(d)) return RefuseDescriptor(why, *problem);
  return parsed;
}

bool VerifyChunkDescriptor(const ParsedChunkDescriptor& parsed, std::string_view publicKeyBase64,
                           std::string_view version) {
  const auto refuse = [](const std::string& reason) {
    Log(log::kSignature, "chunk descriptor signature refused: " + reason);
    return false;
  };
  if (parsed.signature.empty()) return refuse("the descriptor carries no signature");
  // The version announced by the caller must match before the signature is checked, and it is also
  // the version used to rebuild the message.
  if (parsed.descriptor.version != version)
    return refuse("the descriptor is for version \"" + parsed.descriptor.version + "\", the page announces \"" +
                  std::string(version) + "\"");
  const std::optional<std::string> message = ChunkDescriptorSignatureMessage(version, parsed.body);
  if (!message) return refuse("the version holds a line break");
  if (!VerifySignature(publicKeyBase64, parsed.signature, *message))
    return refuse("the signature does not verify with the key");
  return true;
}

// ---- the binary index ----

namespace {

// Writes seven bits per byte, lowest first, setting the top bit while more bytes follow. Example:
// 300 becomes 0xAC 0x02.
void PutVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void PutDigest(std::string& out, const ChunkDigest& digest) {
  out.append(reinterpret_cast<const char*>(digest.data()), digest.size());
}

// Reads forward through a byte view. Varint may advance part way before failing, while Digest and
// Byte move only on success.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  std::size_t Left() const { return bytes_.size() - at_; }

  bool Magic(std::string_view magic) {
    if (bytes_.substr(at_, magic.size()) != magic) return false;
    at_ += magic.size();
    return true;
  }
  // One spelling per number: no overlong encoding, nothing beyond 64 bits.
  std::optional<std::uint64_t> Varint() {
    std::uint64_t value = 0;
    // This reads at most ten bytes. At shift 63 only one bit still fits, so a larger value is
    // refused. A final zero byte after the first marks an overlong spelling, such as 0x80 0x00 for
    // 0, and is refused as well.
    for (unsigned shift = 0; at_ < bytes_.size() && shift < 64; shift += 7) {
      const auto byte = static_cast<std::uint8_t>(bytes_[at_++]);
      const std::uint64_t bits = byte & 0x7F;
      if (shift == 63 && bits > 1) return std::nullopt;
      value |= bits << shift;
      if ((byte & 0x80) == 0) {
        if (byte == 0 && shift > 0) return std::nullopt;
        return value;
      }
    }
    return std::nullopt;
  }
  std::optional<ChunkDigest> Digest() {
    if (Left() < 32) return std::nullopt;
    ChunkDigest digest;
    std::copy_n(bytes_.data() + at_, 32, reinterpret_cast<char*>(digest.data()));
    at_ += 32;
    return digest;
  }
  std::optional<std::uint8_t> Byte() {
    if (Left() < 1) return std::nullopt;
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Templated on the result type, so that both the top reader and the leaf reader can return its
// result directly.
template <class T>
std::optional<T> RefuseIndex(std::string* why, std::string reason) {
  Log(log::kDownload, "chunk index refused: " + reason);
  if (why) *why = std::move(reason);
  return std::nullopt;
}

}  // namespace

// Field order must match ReadChunkTop: digest, chunk count, byte length, leaf offset, leaf length,
// leaf digest.
std::string ChunkTopBytes(std::span<const ChunkGroup> groups) {
  std::string out(kTopMagic);
  PutVarint(out, groups.size());
  for (const ChunkGroup& g : groups) {
    PutDigest(out, g.digest);
    PutVarint(out, g.chunkCount);
    PutVarint(out, g.byteLength);
    PutVarint(out, g.leaf.offset);
    PutVarint(out, g.leaf.length);
    PutDigest(out, g.leafSha256);
  }
  return out;
}

// Field order must match ReadChunkLeaf, with the codec written last as a single byte.
std::string ChunkLeafBytes(std::span<const ChunkRecord> chunks) {
  std::string out(kLeafMagic);
  PutVarint(out, chunks.size());
  for (const ChunkRecord& c : chunks) {
    PutDigest(out, c.digest);
    PutVarint(out, c.size);
    PutVarint(out, c.storedSize);
    PutVarint(out, c.pack);
    PutVarint(out, c.packOffset);
    out += static_cast<char>(c.codec);
  }
  return out;
}

std::optional<std::vector<ChunkGroup>> ReadChunkTop(std::string_view bytes, const ChunkDescriptor& d,
                                                    const ChunkedEntry& entry, std::string* why) {
  using Result = std::vector<ChunkGroup>;
  if (bytes.size() > kMaxTopBytes) return RefuseIndex<Result>(why, "a top larger than its limit");
  Cursor in(bytes);
  if (!in.Magic(kTopMagic)) return RefuseIndex<Result>(why, "not a top (no \"KCT1\")");
  const auto count = in.Varint();
  // The count is checked against the bytes left before `reserve`, so a huge varint cannot force a
  // large allocation. For example, 680 bytes left allow at most 10 groups.
  if (!count || *count > in.Left() / kMinGroupBytes) return RefuseIndex<Result>(why, "a group count beyond the top's end");
  Result groups;
  groups.reserve(static_cast<std::size_t>(*count));
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    ChunkGroup g;
    const auto digest = in.Digest();
    const auto chunks = in.Varint(), length = in.Varint(), leafOffset = in.Varint(), leafLength = in.Varint();
    const auto leafSha = in.Digest();
    const std::string name = "group " + std::to_string(i);
    if (!digest || !chunks || !length || !leafOffset || !leafLength || !leafSha)
      return RefuseIndex<Result>(why, name + " is cut short or malformed");
    if (*chunks == 0 || *chunks > kMaxGroupChunks) return RefuseIndex<Result>(why, name + " has an impossible chunk count");
    // Each chunk is at least one byte and at most the maximum size, so a group of 3 chunks with
    // max 65536 must be 3 to 196608 bytes long.
    if (*length < *chunks || *length > *chunks * d.sizes.max)
      return RefuseIndex<Result>(why, name + "'s length cannot be made of its chunks");
    // The running total may never pass the entry's size, and after the loop it must equal that
    // size exactly.
    if (!AddWithin(total, *length, entry.size)) return RefuseIndex<Result>(why, "the groups run past the entry's size");
    g.leaf = {*leafOffset, *leafLength};
    if (!Inside(g.leaf, d.indexSize)) return RefuseIndex<Result>(why, name + "'s leaf does not lie inside the index");
    // A leaf must fit its magic, a one-byte count and the minimum bytes of every chunk. For 3
    // chunks that is 4 + 1 + 111 = 116 bytes.
    if (*leafLength < kLeafMagic.size() + 1 + *chunks * kMinChunkBytes || *leafLength > kMaxLeafBytes)
      return RefuseIndex<Result>(why, name + "'s leaf length is impossible");
    g.digest = *digest;
    g.chunkCount = static_cast<std::uint32_t>(*chunks);
    g.byteLength = *length;
    g.leafSha256 = *leafSha;
    groups.push_back(g);
  }
  if (in.Left() != 0) return RefuseIndex<Result>(why, "bytes after the top's last group");
  if (total != entry.size) return RefuseIndex<Result>(why, "the groups do not add up to the entry's size");
  return groups;
}

std::optional<std::vector<ChunkRecord>> ReadChunkLeaf(std::string_view bytes, const ChunkDescriptor& d,
                                                      const ChunkGroup& group, bool lastGroup, std::string* why) {
  using Result = std::vector<ChunkRecord>;
  if (bytes.size() > kMaxLeafBytes) return RefuseIndex<Result>(why, "a leaf larger than its limit");
  Cursor in(bytes);
  if (!in.Magic(kLeafMagic)) return RefuseIndex<Result>(why, "not a leaf (no \"KCL1\")");
  const auto count = in.Varint();
  // The count must match the top's count for the group and also fit in the bytes left, before
  // anything is reserved.
  if (!count || *count != group.chunkCount || *count > kMaxGroupChunks || *count > in.Left() / kMinChunkBytes)
    return RefuseIndex<Result>(why, "a chunk count other than the group's");
  Result chunks;
  chunks.reserve(static_cast<std::size_t>(*count));
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::string name = "chunk " + std::to_string(i);
    const auto digest = in.Digest();
    const auto size = in.Varint(), stored = in.Varint(), pack = in.Varint(), packOffset = in.Varint();
    const auto codec = in.Byte();
    if (!digest || !size || !stored || !pack || !packOffset || !codec)
      return RefuseIndex<Result>(why, name + " is cut short or malformed");
    const bool endsEntry = lastGroup && i + 1 == *count;
    // Only the entry's very last chunk may be shorter than the minimum, since the chunker's final
    // cut can fall anywhere.
    if (*size == 0 || *size > d.sizes.max || (*size < d.sizes.min && !endsEntry))
      return RefuseIndex<Result>(why, name + " has a size the chunker cannot cut");
    if (*codec > static_cast<std::uint8_t>(ChunkCodec::kZstd)) return RefuseIndex<Result>(why, name + " has an unknown codec");
    const auto kind = static_cast<ChunkCodec>(*codec);
    // A raw chunk is stored at exactly its size. A compressed chunk must be stored in at least one
    // byte and strictly fewer bytes than its size.
    if (kind == ChunkCodec::kRaw ? *stored != *size : (*stored == 0 || *stored >= *size))
      return RefuseIndex<Result>(why, name + "'s stored size does not fit its codec");
    // The pack number must name a pack in the descriptor, and the stored bytes must lie within
    // that pack's size.
    if (*pack >= d.packs.size() || !Inside({*packOffset, *stored}, d.packs[static_cast<std::size_t>(*pack)].size))
      return RefuseIndex<Result>(why, name + " does not lie inside a pack of the descriptor");
    // The group rule: only the last chunk may end the group by its digest, and it must end it
    // one way or another unless it ends the entry.
    const bool last = i + 1 == *count;
    if (!last && EndsGroup(*digest)) return RefuseIndex<Result>(why, name + " should have ended its group");
    // A group that is not the entry's last must end where GroupChunks cuts: at a chunk whose
    // digest ends groups, or at kMaxGroupChunks chunks.
    if (last && !lastGroup && !EndsGroup(*digest) && *count != kMaxGroupChunks)
      return RefuseIndex<Result>(why, "the group ends where the group rule does not cut");
    total += *size;  // at most 256 chunks of at most 1 GiB: no overflow
    chunks.push_back({*digest, static_cast<std::uint32_t>(*size), static_cast<std::uint32_t>(*stored),
                      static_cast<std::uint32_t>(*pack), *packOffset, kind});
  }
  if (in.Left() != 0) return RefuseIndex<Result>(why, "bytes after the leaf's last chunk");
  if (total != group.byteLength) return RefuseIndex<Result>(why, "the chunks do not add up to the group's length");
  std::vector<ChunkDigest> digests;
  digests.reserve(chunks.size());
  for (const ChunkRecord& c : chunks) digests.push_back(c.digest);
  // Recomputing the group digest from the chunk digests ties the leaf to the digest that the top
  // recorded for the group.
  if (GroupDigest(digests) != group.digest) return RefuseIndex<Result>(why, "the chunks do not make the group's digest");
  return chunks;
}

// ---- the group rule ----

ChunkDigest GroupDigest(std::span<const ChunkDigest> chunks) {
  // Hashes the raw 32-byte chunk digests in order, one after another. Reordering the chunks
  // therefore changes the result.
  Sha256 hash;
  for (const ChunkDigest& c : chunks) hash.Update(c.data(), c.size());
  return *DigestFromHex(hash.FinalHex());
}

std::vector<GroupSpan> GroupChunks(std::span<const ChunkDigest> chunks) {
  std::vector<GroupSpan> groups;
  std::size_t first = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // A group closes at a chunk whose digest ends groups, at kMaxGroupChunks chunks, or at the
    // last chunk. Example: with five chunks where only the third ends groups, the groups are first
    // 0 count 3 and first 3 count 2. No chunks gives no groups.
    if (EndsGroup(chunks[i]) || i + 1 - first == kMaxGroupChunks || i + 1 == chunks.size()) {
      groups.push_back({first, i + 1 - first, GroupDigest(chunks.subspan(first, i + 1 - first))});
      first = i + 1;
    }
  }
  return groups;
}

}  // namespace korvanta::platform
