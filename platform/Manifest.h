// The manifest of an update archive: what lets an updater fetch only the entries that changed.
//
// The publisher writes it beside Update.zip. For every entry it names the entry's content (size,
// SHA-256), and where its whole record lies in the archive (local header, data, data descriptor)
// with the record's own SHA-256, so a record fetched with a byte range is verified before use. The
// archive's central directory is described the same way: an updater fetches it once, keeps the
// records of the entries it fetched, moves their offsets, and so writes a small, valid ZIP of just
// those entries, which installs like any other update archive.
//
// Text form (UTF-8, LF line ends, one record per line, fields separated by one blank; the path is
// the rest of its line, so it may hold blanks):
//   korvanta-manifest 1
//   version <version>
//   archive <size> <sha256>
//   directory <offset> <length> <sha256>
//   entry <offset> <length> <record-sha256> <size> <sha256> <method> <mode-octal> <path>
//   ...
//   signature <base64>            (optional; always the last line)
// The signature is Ed25519 over ManifestSignatureMessage(version, every byte before its line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::platform {

inline constexpr std::string_view kManifestFirstLine = "korvanta-manifest 1";
// A larger manifest is not read: memory stays bounded whatever a server sends. It holds about
// 100,000 entries; an archive with more updates in full.
inline constexpr std::size_t kMaxManifestBytes = 16 * 1024 * 1024;
// The same bound for the central directory an updater holds while it rebuilds it.
inline constexpr std::size_t kMaxDirectoryBytes = 16 * 1024 * 1024;

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t end() const { return offset + length; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct ManifestEntry {
  ByteRange record;          // the entry's whole record in the archive
  std::string recordSha256;  // lowercase hex, of the record's bytes
  std::uint64_t size = 0;    // uncompressed
  std::string sha256;        // lowercase hex, of the uncompressed content
  std::uint16_t method = 0;  // the ZIP compression method
  std::uint32_t mode = 0;    // Unix type and permission bits from the external attributes; 0: none
  std::string path;          // the stored path, UTF-8; a folder's ends with '/'
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct Manifest {
  std::string version;
  std::uint64_t archiveSize = 0;
  std::string archiveSha256;
  ByteRange directory;  // the central directory's file headers, without the end records
  std::string directorySha256;
  std::vector<ManifestEntry> entries;  // in archive order
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The manifest's text without a signature line. Throws std::invalid_argument for a version or a
// path that would not read back as itself (empty, not UTF-8, a control character, a path that
// leaves the folder): a line break there would add a record.
std::string ManifestText(const Manifest& manifest);

// What the publisher signs: "korvanta-manifest-v1\nversion=<version>\n" followed by the body.
// Nothing when the version holds a line break.
std::optional<std::string> ManifestSignatureMessage(std::string_view version, std::string_view body);

// The text with its signature line appended; throws std::invalid_argument for a malformed key.
std::string SignedManifestText(const Manifest& manifest, std::string_view secretKeyBase64);

struct ParsedManifest {
  Manifest manifest;
  std::string body;       // every byte before the signature line
  std::string signature;  // base64; empty when the manifest carries none
};

// Reads a manifest's bytes. Nothing, with the reason in `why`, for anything but the form above:
// an unknown first line, a missing or repeated record, a malformed number or digest, a path with
// a control character, text after the signature line, more than kMaxManifestBytes. A path that
// leaves the folder (PathRules' StaysInsideFolder) is refused too: an updater opens it locally.
// Every number has one spelling (no sign, no leading zero), so a manifest that is read writes
// back as exactly its body.
std::optional<ParsedManifest> ParseManifest(std::string_view bytes, std::string* why);

// True only when the manifest carries a signature that verifies with the key for its body and for
// `version` (the version the page announces).
bool VerifyManifest(const ParsedManifest& parsed, std::string_view publicKeyBase64, std::string_view version);

// Why the manifest's ranges cannot describe an archive of its size; nothing when they can. Every
// record lies inside the archive and before the directory, records are in ascending order and do
// not overlap, no record is shorter than a local header with its path, and the directory ends
// inside the archive.
std::optional<std::string> ManifestRangeProblem(const Manifest& manifest);

// The reason a path cannot stand in a manifest (empty, not UTF-8, a control character, leaving
// the folder); nothing when it can.
std::optional<std::string> ManifestPathProblem(std::string_view path);

// The end of a ZIP made of the records (RebuiltDirectory.cpp) of `chosen` (indices into manifest.entries, ascending) laid
// end to end from offset 0 in that order: the directory's file headers of those entries, each with
// its local header offset moved to where its record now lies, then the end of central directory
// record. `directory` is the original archive's central directory (already verified against
// directorySha256). Nothing, with the reason in `why`, when the directory does not hold exactly
// one file header at each chosen record's offset with the manifest's path and method, when it is
// larger than kMaxDirectoryBytes, or when the new archive would need ZIP64 fields that the
// original headers do not carry.
std::optional<std::string> RebuiltDirectory(std::string_view directory, const Manifest& manifest,
                                            const std::vector<std::size_t>& chosen, std::string* why);

// One entry of a small archive laid out freely: its record as fetched (`stored` false, `length`
// the record's), or its content rebuilt locally and written as a stored record (`stored` true,
// `length` StoredLocalHeader's size plus the content's). Records lie end to end in this order.
struct RebuiltEntry {
  std::size_t index = 0;  // into manifest.entries
  std::uint64_t length = 0;
  bool stored = false;
};
// RebuiltDirectory for such a layout (indices distinct, in any order): a stored entry's header
// says method 0, its compressed size the content's size, and no data descriptor. Refused when a
// stored entry would need ZIP64 fields.
std::optional<std::string> RebuiltDirectoryOf(std::string_view directory, const Manifest& manifest,
                                              const std::vector<RebuiltEntry>& layout, std::string* why);
// The local header of entry `index` written stored: its central header's name, times and CRC (of
// the content, whatever the method), method 0, both sizes the content's. Nothing, with the reason,
// when the directory has no such header or the entry would need ZIP64 fields.
std::optional<std::string> StoredLocalHeader(std::string_view directory, const Manifest& manifest, std::size_t index,
                                             std::string* why);
// What the central header of entry `index` says of the file beyond its content: the "version made
// by" and the external attributes (the extractor's mode and type). Nothing, with the reason, when
// the directory has no such header.
struct CentralFacts {
  std::uint16_t madeBy = 0;
  std::uint32_t externalAttributes = 0;
};
std::optional<CentralFacts> CentralFactsOf(std::string_view directory, const Manifest& manifest, std::size_t index,
                                           std::string* why);

}  // namespace korvanta::platform
