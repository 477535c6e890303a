/*
 * Writes, reads and checks the manifest's line-based text. ManifestText builds the lines and
 * throws on a version or path that would not read back; SignedManifestText signs that exact body.
 * ParseManifest walks the lines through a fixed order of records (first line, version, archive,
 * directory, any number of entries, an optional signature) and keeps the bytes before the
 * signature as the body. VerifyManifest checks that signature for a given version, and
 * ManifestRangeProblem checks that the ranges fit one archive.
 */
#include "Manifest.h"

#include "Log.h"
#include "PathRules.h"
#include "RecordText.h"
#include "Signing.h"
#include "Text.h"
#include "ZipRecords.h"

#include <utf8.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace korvanta::platform {

namespace {

constexpr std::string_view kSignatureHeader = "korvanta-manifest-v1";

using record_text::Decimal;
using record_text::Fields;
using record_text::HasControlCharacter;
using record_text::VersionProblem;

// ---- the text form ----

std::optional<std::uint32_t> Octal(std::string_view text) {
  // One spelling per value: not empty, no leading zero except in "0" itself, at most 11 digits;
  // eleven octal digits hold 33 bits, so the 64-bit sum cannot overflow before the 32-bit check
  // below.
  if (text.empty() || text.size() > 11 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Shortest octal digits, most significant first, exactly what Octal accepts: 33188 (0100644)
// becomes "100644", and the do-while writes "0" for zero.
std::string OctalText(std::uint32_t value) {
  std::string text;
  do {
    text.insert(text.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value != 0);
  return text;
}

// Logs under the download category, stores the reason when `why` is given, and returns nothing so
// a parse step can return it directly.
std::optional<ParsedManifest> Refuse(std::string* why, std::string reason) {
  Log(log::kDownload, "manifest refused: " + reason);
  if (why) *why = std::move(reason);
  return std::nullopt;
}

std::string LineText(std::size_t number) { return "line " + std::to_string(number) + ": "; }

}  // namespace

// The first check that fails names the reason; a control character is refused because a line feed
// in a path would end its record and start another.
std::optional<std::string> ManifestPathProblem(std::string_view path) {
  if (path.empty()) return "an empty path";
  if (!utf8::is_valid(path.begin(), path.end())) return "a path that is not UTF-8";
  if (HasControlCharacter(path)) return "a path with a control character";
  if (!StaysInsideFolder(path)) return "a path that leaves the installation folder";
  return std::nullopt;
}

std::string ManifestText(const Manifest& m) {
  if (auto problem = VersionProblem(m.version)) throw std::invalid_argument("cannot write a manifest with " + *problem);
  std::string text(kManifestFirstLine);
  text += "\nversion " + m.version + "\n";
  text += "archive " + std::to_string(m.archiveSize) + " " + m.archiveSha256 + "\n";
  text += "directory " + std::to_string(m.directory.offset) + " " + std::to_string(m.directory.length) + " " +
          m.directorySha256 + "\n";
  for (const ManifestEntry& e : m.entries) {
    // A path that could not be read back would make another manifest (or inject a record).
    if (auto problem = ManifestPathProblem(e.path)) throw std::invalid_argument("cannot write a manifest with " + *problem);
    // Fields in the order ReadEntryRecord reads them, the path last; numbers are plain decimal and
    // the mode octal, the one spelling the reader accepts.
    text += "entry " + std::to_string(e.record.offset) + " " + std::to_string(e.record.length) + " " +
            e.recordSha256 + " " + std::to_string(e.size) + " " + e.sha256 + " " + std::to_string(e.method) + " " +
            OctalText(e.mode) + " " + e.path + "\n";
  }
  return text;
}

std::optional<std::string> ManifestSignatureMessage(std::string_view version, std::string_view body) {
  return record_text::VersionedMessage(kSignatureHeader, version, body);
}

std::string SignedManifestText(const Manifest& manifest, std::string_view secretKeyBase64) {
  const std::string body = ManifestText(manifest);
  const std::optional<std::string> message = ManifestSignatureMessage(manifest.version, body);
  // ManifestText already refused a version with a line break.
  if (!message) throw std::invalid_argument("the manifest's version holds a line break");
  // The signed body is byte for byte what precedes the signature line, which ParseManifest keeps
  // as the body, so a reader rebuilds the same message.
  return body + "signature " + SignMessage(secretKeyBase64, *message) + "\n";
}

namespace {

// The fields of one record read into the manifest; the reason when they are malformed.
std::optional<std::string> ReadArchiveRecord(std::string_view rest, Manifest& m) {
  const auto f = Fields(rest, 2, false);
  const auto size = f ? Decimal((*f)[0], std::numeric_limits<std::uint64_t>::max()) : std::nullopt;
  // Both values are checked before either is stored, so a malformed record leaves the manifest as
  // it was.
  if (!size || !IsSha256Hex((*f)[1])) return "\"archive\" needs a size and a lowercase hex SHA-256";
  m.archiveSize = *size;
  m.archiveSha256 = std::string((*f)[1]);
  return std::nullopt;
}

std::optional<std::string> ReadDirectoryRecord(std::string_view rest, Manifest& m) {
  const auto f = Fields(rest, 3, false);
  const auto offset = f ? Decimal((*f)[0], std::numeric_limits<std::uint64_t>::max()) : std::nullopt;
  const auto length = f ? Decimal((*f)[1], std::numeric_limits<std::uint64_t>::max()) : std::nullopt;
  if (!offset || !length || !IsSha256Hex((*f)[2]))
    return "\"directory\" needs an offset, a length and a lowercase hex SHA-256";
  m.directory = {*offset, *length};
  m.directorySha256 = std::string((*f)[2]);
  return std::nullopt;
}

std::optional<std::string> ReadEntryRecord(std::string_view rest, Manifest& m) {
  const auto f = Fields(rest, 8, true);
  if (!f) return "\"entry\" needs eight fields";
  const auto number64 = [](std::string_view t) { return Decimal(t, std::numeric_limits<std::uint64_t>::max()); };
  const auto offset = number64((*f)[0]), length = number64((*f)[1]), size = number64((*f)[3]);
  // The method must fit 16 bits; the checks below run in a fixed order, so a bad offset is
  // reported even when the mode is bad too.
  const auto method = Decimal((*f)[5], std::numeric_limits<std::uint16_t>::max());
  const auto mode = Octal((*f)[6]);
  if (!offset || !length || !size) return "a malformed number in \"entry\"";
  if (!IsSha256Hex((*f)[2]) || !IsSha256Hex((*f)[4])) return "a malformed SHA-256 in \"entry\"";
  if (!method) return "a malformed compression method in \"entry\"";
  if (!mode) return "a malformed octal mode in \"entry\"";
  if (auto problem = ManifestPathProblem((*f)[7])) return problem;
  // Entries are appended in the order read, which ManifestRangeProblem requires to ascend.
  m.entries.push_back({{*offset, *length}, std::string((*f)[2]), *size, std::string((*f)[4]),
                       static_cast<std::uint16_t>(*method), *mode, std::string((*f)[7])});
  return std::nullopt;
}

// A record met before its turn means the one wanted is missing; one met after, that it repeats.
std::optional<std::string> OrderProblem(std::string_view record, std::string_view wanted, const std::string& at) {
  constexpr std::string_view kOrder[] = {"version", "archive", "directory", "entry"};
  // A signature ranks with entry: waiting for "archive" and meeting "entry" or "signature" (rank 3
  // above 1) reports "archive" missing, while meeting "version" (rank 0) reports it repeated.
  const auto rank = [&](std::string_view name) {
    return std::find(std::begin(kOrder), std::end(kOrder), name == "signature" ? "entry" : name) - std::begin(kOrder);
  };
  if (record == wanted) return std::nullopt;
  if (rank(record) > rank(wanted)) return at + "\"" + std::string(wanted) + "\" is missing";
  return at + "\"" + std::string(record) + "\" is repeated or out of order";
}

}  // namespace

std::optional<ParsedManifest> ParseManifest(std::string_view bytes, std::string* why) {
  // Size, UTF-8 and the final line feed are checked on the whole text before any line is read.
  if (bytes.size() > kMaxManifestBytes)
    return Refuse(why, "the manifest is larger than " + std::to_string(kMaxManifestBytes) + " bytes");
  if (!utf8::is_valid(bytes.begin(), bytes.end())) return Refuse(why, "the manifest is not UTF-8 text");
  if (bytes.empty() || bytes.back() != '\n')
    return Refuse(why, "the manifest does not end with a line feed (cut short?)");

  ParsedManifest parsed;
  Manifest& m = parsed.manifest;
  // Entries repeats until a signature line or the end; Nothing follows the signature.
  enum class Next { First, Version, Archive, Directory, Entries, Nothing } next = Next::First;
  std::size_t number = 0;
  for (std::size_t start = 0; start < bytes.size();) {
    // The text ends with a line feed, so this find always succeeds and `stop` is never npos.
    const std::size_t stop = bytes.find('\n', start);
    const std::string_view line = bytes.substr(start, stop - start);
    const std::size_t lineStart = start;
    start = stop + 1;
    ++number;
    const std::string at = LineText(number);
    if (next == Next::Nothing) return Refuse(why, at + "text after the signature line");
    if (HasControlCharacter(line)) return Refuse(why, at + "a control character");
    if (next == Next::First) {
      if (line != kManifestFirstLine)
        return Refuse(why, "the first line is not \"" + std::string(kManifestFirstLine) +
                               "\": not a manifest, or one of a form this program does not read");
      next = Next::Version;
      continue;
    }
    // The record name runs to the first blank, or is the whole line; `rest` then skips exactly one
    // blank, so a bare "version" leaves an empty rest for VersionProblem to judge.
    const std::string_view record = line.substr(0, line.find(' '));
    if (record != "version" && record != "archive" && record != "directory" && record != "entry" &&
        record != "signature")
      return Refuse(why, at + "unknown record \"" + std::string(record) + "\"");
    const std::string_view rest = line.size() > record.size() ? line.substr(record.size() + 1) : std::string_view();
    const auto expect = [&](std::string_view wanted) { return OrderProblem(record, wanted, at); };
    switch (next) {
      case Next::Version: {
        if (auto problem = expect("version")) return Refuse(why, *problem);
        if (auto problem = VersionProblem(rest)) return Refuse(why, at + *problem);
        m.version = std::string(rest);
        next = Next::Archive;
        break;
      }
      case Next::Archive: {
        if (auto problem = expect("archive")) return Refuse(why, *problem);
        if (auto problem = ReadArchiveRecord(rest, m)) return Refuse(why, at + *problem);
        next = Next::Directory;
        break;
      }
      case Next::Directory: {
        if (auto problem = expect("directory")) return Refuse(why, *problem);
        if (auto problem = ReadDirectoryRecord(rest, m)) return Refuse(why, at + *problem);
        next = Next::Entries;
        break;
      }
      case Next::Entries: {
        // A signature is taken only here; met before the directory it fails the order check as a
        // missing record.
        if (record == "signature") {
          if (!IsWellFormedSignature(rest)) return Refuse(why, at + "the signature is not base64 of an Ed25519 signature");
          // Every byte before the signature line, the preceding line feed included, is what was
          // signed.
          parsed.body = std::string(bytes.substr(0, lineStart));
          parsed.signature = std::string(rest);
          next = Next::Nothing;
          break;
        }
        if (auto problem = expect("entry")) return Refuse(why, *problem);
        if (auto problem = ReadEntryRecord(rest, m)) return Refuse(why, at + *problem);
        break;
      }
      // First is handled before the switch and Nothing returns before it, so these cases do
      // nothing.
      case Next::First:
      case Next::Nothing:
        break;
    }
  }
  // A manifest may end after its directory with no entries; First cannot remain because the first
  // line is always read or refused.
  if (next != Next::Entries && next != Next::Nothing) {
    const char* missing = next == Next::Version ? "version" : next == Next::Archive ? "archive" : "directory";
    return Refuse(why, "the manifest has no \"" + std::string(missing) + "\" line");
  }
  // Without a signature the whole text is the body and `signature` stays empty, which
  // VerifyManifest refuses.
  if (next == Next::Entries) parsed.body = std::string(bytes);
  return parsed;
}

bool VerifyManifest(const ParsedManifest& parsed, std::string_view publicKeyBase64, std::string_view version) {
  const auto refuse = [](const std::string& reason) {
    Log(log::kSignature, "manifest signature refused: " + reason);
    return false;
  };
  // A missing signature is refused first, then a body version that is not the caller's, then a
  // signature that fails.
  if (parsed.signature.empty()) return refuse("the manifest carries no signature");
  // The body names its version too: both must be the page's.
  if (parsed.manifest.version != version)
    return refuse("the manifest is for version \"" + parsed.manifest.version + "\", the page announces \"" +
                  std::string(version) + "\"");
  const std::optional<std::string> message = ManifestSignatureMessage(version, parsed.body);
  if (!message) return refuse("the version holds a line break");
  if (!VerifySignature(publicKeyBase64, parsed.signature, *message))
    return refuse("the signature does not verify with the key");
  return true;
}

std::optional<std::string> ManifestRangeProblem(const Manifest& m) {
  const auto problem = [](std::string reason) {
    Log(log::kDownload, "manifest refused: " + reason);
    return std::optional<std::string>(std::move(reason));
  };
  const auto fits = [&](ByteRange r) {
    // Written as length <= size - offset after offset <= size, so no sum overflows: with size 100,
    // offset 90 and length 20, 20 > 10 refuses it.
    return r.offset <= m.archiveSize && r.length <= m.archiveSize - r.offset;
  };
  if (!fits(m.directory)) return problem("the central directory does not end inside the archive");
  if (m.directory.length > kMaxDirectoryBytes)
    return problem("the central directory is larger than " + std::to_string(kMaxDirectoryBytes) + " bytes");
  // Records must ascend without overlap; one may start exactly where the previous ends.
  std::uint64_t previousEnd = 0;
  for (const ManifestEntry& e : m.entries) {
    const std::string name = "the record of \"" + e.path + "\"";
    if (!fits(e.record)) return problem(name + " does not lie inside the archive");
    if (e.record.offset < previousEnd) return problem(name + " overlaps or precedes the one before it");
    // A record must hold at least the fixed local header plus the path's bytes.
    if (e.record.length < zip_records::kLocalHeaderSize + e.path.size())
      return problem(name + " is shorter than a local header with its path");
    // end() cannot overflow because fits() held; a record ending exactly at the directory's offset
    // passes.
    if (e.record.end() > m.directory.offset) return problem(name + " runs into the central directory");
    previousEnd = e.record.end();
  }
  return std::nullopt;
}

}  // namespace korvanta::platform
