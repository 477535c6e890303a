#include "Manifest.h"

#include "Log.h"
#include "PathRules.h"
#include "Signing.h"
#include "UniqueFd.h"
#include "ZipLibrary.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace korvanta::platform {

namespace {

constexpr std::string_view kSignatureHeader = "korvanta-manifest-v1\n";
constexpr std::size_t kDigestHexLength = 64;

// The ZIP records this reader knows, with their signatures and fixed sizes.
constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kFileHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kFileHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint32_t kNo32 = 0xFFFFFFFF;  // "the value is in the ZIP64 extra field / end record"
constexpr std::uint16_t kNo16 = 0xFFFF;
constexpr unsigned kMadeByUnix = 3;

// ---- little-endian fields, every read bounds-checked ----

std::uint16_t Le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8);
}
std::uint32_t Le32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(Le16(bytes, at)) | static_cast<std::uint32_t>(Le16(bytes, at + 2)) << 16;
}
std::uint64_t Le64(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint64_t>(Le32(bytes, at)) | static_cast<std::uint64_t>(Le32(bytes, at + 4)) << 32;
}
void Put16(std::string& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<char>(value & 0xFF);
  out[at + 1] = static_cast<char>(value >> 8);
}
void Put32(std::string& out, std::size_t at, std::uint32_t value) {
  Put16(out, at, static_cast<std::uint16_t>(value & 0xFFFF));
  Put16(out, at + 2, static_cast<std::uint16_t>(value >> 16));
}
void Put64(std::string& out, std::size_t at, std::uint64_t value) {
  Put32(out, at, static_cast<std::uint32_t>(value & 0xFFFFFFFF));
  Put32(out, at + 4, static_cast<std::uint32_t>(value >> 32));
}

// One central directory file header, as far as this reader needs it.
struct FileHeader {
  std::size_t at = 0;      // where it begins in the directory
  std::size_t length = 0;  // the whole header: fixed part, name, extra field, comment
  std::uint16_t madeBy = 0;
  std::uint16_t method = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint32_t externalAttributes = 0;
  std::uint64_t localOffset = 0;
  std::size_t offsetField = 0;  // where the offset lies in the directory: the 32-bit field or the ZIP64 one
  bool offsetIs64 = false;
  std::string_view name;
};

// The header at `at`, or the reason it cannot be read. Values marked 0xFFFFFFFF are taken from the
// ZIP64 extra field, which must then hold them.
std::optional<FileHeader> ReadFileHeader(std::string_view dir, std::size_t at, std::string* why) {
  const std::size_t left = dir.size() - at;
  if (left < kFileHeaderSize || Le32(dir, at) != kFileHeaderSignature) {
    *why = "no central directory file header at directory byte " + std::to_string(at);
    return std::nullopt;
  }
  FileHeader h;
  h.at = at;
  h.madeBy = Le16(dir, at + 4);
  h.method = Le16(dir, at + 10);
  const std::uint32_t compressed32 = Le32(dir, at + 20), size32 = Le32(dir, at + 24);
  const std::size_t nameLength = Le16(dir, at + 28), extraLength = Le16(dir, at + 30),
                    commentLength = Le16(dir, at + 32);
  const std::uint16_t disk16 = Le16(dir, at + 34);
  h.externalAttributes = Le32(dir, at + 38);
  const std::uint32_t offset32 = Le32(dir, at + 42);
  h.length = kFileHeaderSize + nameLength + extraLength + commentLength;
  if (h.length > left) {
    *why = "the central directory file header at directory byte " + std::to_string(at) + " runs past its end";
    return std::nullopt;
  }
  h.name = dir.substr(at + kFileHeaderSize, nameLength);
  h.compressedSize = compressed32;
  h.size = size32;
  h.localOffset = offset32;
  h.offsetField = at + 42;

  const bool needSize = size32 == kNo32, needCompressed = compressed32 == kNo32, needOffset = offset32 == kNo32,
             needDisk = disk16 == kNo16;
  std::size_t extra = at + kFileHeaderSize + nameLength;
  const std::size_t extraEnd = extra + extraLength;
  bool found = false;
  while (extraEnd - extra >= 4) {
    const std::uint16_t id = Le16(dir, extra), dataLength = Le16(dir, extra + 2);
    const std::size_t data = extra + 4;
    if (dataLength > extraEnd - data) {
      *why = "the extra field of \"" + std::string(h.name) + "\" runs past its end";
      return std::nullopt;
    }
    if (id == kZip64ExtraId && !found) {
      found = true;
      std::size_t field = data;
      const std::size_t dataEnd = data + dataLength;
      const auto take64 = [&](std::uint64_t& value) {
        if (dataEnd - field < 8) return false;
        value = Le64(dir, field);
        field += 8;
        return true;
      };
      bool complete = (!needSize || take64(h.size)) && (!needCompressed || take64(h.compressedSize));
      if (complete && needOffset) {
        h.offsetField = field;
        h.offsetIs64 = true;
        complete = take64(h.localOffset);
      }
      if (complete && needDisk) {
        complete = dataEnd - field >= 4;
        if (complete && Le32(dir, field) != 0) {
          *why = "\"" + std::string(h.name) + "\" lies on another disk: split archives are not read";
          return std::nullopt;
        }
      }
      if (!complete) {
        *why = "the ZIP64 extra field of \"" + std::string(h.name) + "\" lacks a value its header defers to it";
        return std::nullopt;
      }
    }
    extra = data + dataLength;
  }
  if ((needSize || needCompressed || needOffset || needDisk) && !found) {
    *why = "the file header of \"" + std::string(h.name) + "\" defers a value to a ZIP64 extra field it does not have";
    return std::nullopt;
  }
  if (!needDisk && disk16 != 0) {
    *why = "\"" + std::string(h.name) + "\" lies on another disk: split archives are not read";
    return std::nullopt;
  }
  return h;
}

// Every file header of a central directory, which must be nothing else.
std::optional<std::vector<FileHeader>> ReadFileHeaders(std::string_view dir, std::string* why) {
  std::vector<FileHeader> headers;
  for (std::size_t at = 0; at < dir.size();) {
    auto header = ReadFileHeader(dir, at, why);
    if (!header) return std::nullopt;
    at += header->length;
    headers.push_back(*header);
  }
  return headers;
}

// ---- the text form ----

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

// The reason a path cannot stand in a manifest; nothing when it can.
std::optional<std::string> PathProblem(std::string_view path) {
  if (path.empty()) return "an empty path";
  if (!utf8::is_valid(path.begin(), path.end())) return "a path that is not UTF-8";
  if (HasControlCharacter(path)) return "a path with a control character";
  if (!StaysInsideFolder(path)) return "a path that leaves the installation folder";
  return std::nullopt;
}

std::optional<std::string> VersionProblem(std::string_view version) {
  if (version.empty()) return "an empty version";
  if (!utf8::is_valid(version.begin(), version.end())) return "a version that is not UTF-8";
  if (HasControlCharacter(version)) return "a version with a control character";
  return std::nullopt;
}

// A decimal number as ManifestText writes it: digits only, no leading zero, at most `largest`.
std::optional<std::uint64_t> Decimal(std::string_view text, std::uint64_t largest) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (largest - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::uint32_t> Octal(std::string_view text) {
  if (text.empty() || text.size() > 11 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::string OctalText(std::uint32_t value) {
  std::string text;
  do {
    text.insert(text.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value != 0);
  return text;
}

bool IsDigest(std::string_view text) {
  return text.size() == kDigestHexLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A line's fields: `count` blank-separated ones, the last of which may be the rest of the line.
std::optional<std::vector<std::string_view>> Fields(std::string_view line, std::size_t count, bool restIsOne) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    fields.push_back(line.substr(0, blank));
    line.remove_prefix(blank + 1);
  }
  if (!restIsOne && line.find(' ') != std::string_view::npos) return std::nullopt;
  fields.push_back(line);
  return fields;
}

std::optional<ParsedManifest> Refuse(std::string* why, std::string reason) {
  Log(log::kDownload, "manifest refused: " + reason);
  if (why) *why = std::move(reason);
  return std::nullopt;
}

std::string LineText(std::size_t number) { return "line " + std::to_string(number) + ": "; }

// ---- the archive file ----

class ArchiveFile {
 public:
  explicit ArchiveFile(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!fd_) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    if (!S_ISREG(st.st_mode)) throw std::runtime_error(path + " is not a regular file");
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  std::uint64_t size() const { return size_; }

  // Exactly `length` bytes at `offset`, which must lie inside the file.
  std::string Read(std::uint64_t offset, std::size_t length) const {
    if (offset > size_ || length > size_ - offset) Fail("a record points past the end of the file");
    std::string bytes(length, '\0');
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd_.get(), bytes.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path_);
      if (n == 0) Fail("the file ended while it was read");
      done += static_cast<std::size_t>(n);
    }
    return bytes;
  }

  std::string Sha256Of(ByteRange range) const {
    Sha256 hash;
    constexpr std::uint64_t kChunk = 256 * 1024;
    for (std::uint64_t done = 0; done < range.length;) {
      const std::string bytes = Read(range.offset + done, static_cast<std::size_t>(std::min(kChunk, range.length - done)));
      hash.Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
      done += bytes.size();
    }
    return hash.FinalHex();
  }

  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error("cannot describe " + path_ + ": " + what);
  }

 private:
  std::string path_;
  UniqueFd fd_;
  std::uint64_t size_ = 0;
};

struct ZipDiscard {
  void operator()(zip_t* archive) const noexcept { Zip().discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const noexcept { Zip().fclose(file); }
};

// Where the central directory lies and how many headers it holds, from the end records.
struct DirectoryPlace {
  ByteRange range;
  std::uint64_t count = 0;
};

DirectoryPlace FindDirectory(const ArchiveFile& file) {
  const std::uint64_t size = file.size();
  if (size < kEndSize) file.Fail("too short for a ZIP archive");
  // The end record lies in the last 22 bytes plus at most a 65535-byte comment.
  const std::uint64_t tailStart = size - std::min<std::uint64_t>(size, kEndSize + 0xFFFF);
  const std::string tail = file.Read(tailStart, static_cast<std::size_t>(size - tailStart));
  std::optional<std::size_t> end;
  for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    if (Le32(tail, at) == kEndSignature && at + kEndSize + Le16(tail, at + 20) == tail.size()) {
      end = at;
      break;
    }
  }
  if (!end) file.Fail("no end of central directory record");
  const std::uint64_t endOffset = tailStart + *end;
  if (Le16(tail, *end + 4) != 0 || Le16(tail, *end + 6) != 0) file.Fail("split archives are not read");
  DirectoryPlace place{{Le32(tail, *end + 16), Le32(tail, *end + 12)}, Le16(tail, *end + 10)};
  if (Le16(tail, *end + 8) != place.count) file.Fail("the end record's two entry counts differ");
  std::uint64_t directoryLimit = endOffset;

  const bool locator = endOffset >= kZip64LocatorSize &&
                       Le32(file.Read(endOffset - kZip64LocatorSize, 4), 0) == kZip64LocatorSignature;
  if (locator) {
    const std::string loc = file.Read(endOffset - kZip64LocatorSize, kZip64LocatorSize);
    const std::uint64_t zip64End = Le64(loc, 8);
    if (Le32(loc, 4) != 0 || Le32(loc, 16) > 1) file.Fail("split archives are not read");
    if (zip64End > endOffset - kZip64LocatorSize || endOffset - kZip64LocatorSize - zip64End < kZip64EndSize)
      file.Fail("the ZIP64 end record lies outside the archive");
    const std::string z = file.Read(zip64End, kZip64EndSize);
    if (Le32(z, 0) != kZip64EndSignature) file.Fail("no ZIP64 end record where its locator points");
    if (Le32(z, 16) != 0 || Le32(z, 20) != 0) file.Fail("split archives are not read");
    if (Le64(z, 24) != Le64(z, 32)) file.Fail("the ZIP64 end record's two entry counts differ");
    place = {{Le64(z, 48), Le64(z, 40)}, Le64(z, 32)};
    directoryLimit = zip64End;
  } else if (place.count == kNo16 || place.range.offset == kNo32 || place.range.length == kNo32) {
    file.Fail("the end record defers to a ZIP64 end record that is not there");
  }
  if (place.range.offset > directoryLimit || place.range.length > directoryLimit - place.range.offset)
    file.Fail("the central directory lies outside the archive");
  if (place.range.length > kMaxDirectoryBytes)
    file.Fail("the central directory is larger than " + std::to_string(kMaxDirectoryBytes) +
              " bytes, more than an updater holds");
  return place;
}

// The SHA-256 and size of an entry's content, read through libzip (which checks its CRC).
std::pair<std::string, std::uint64_t> ContentOf(const ArchiveFile& file, zip_t* zip, zip_uint64_t index,
                                                std::string_view name) {
  std::unique_ptr<zip_file_t, ZipFileClose> entry(Zip().fopen_index(zip, index, 0));
  if (!entry) file.Fail("cannot read \"" + std::string(name) + "\": " + Zip().strerror(zip));
  Sha256 hash;
  std::uint64_t size = 0;
  std::array<unsigned char, 64 * 1024> buffer{};
  for (;;) {
    const zip_int64_t n = Zip().fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) file.Fail("cannot read \"" + std::string(name) + "\": " + Zip().file_strerror(entry.get()));
    if (n == 0) break;
    hash.Update(buffer.data(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
  return {hash.FinalHex(), size};
}

}  // namespace

std::string ManifestText(const Manifest& m) {
  if (auto problem = VersionProblem(m.version)) throw std::invalid_argument("cannot write a manifest with " + *problem);
  std::string text(kManifestFirstLine);
  text += "\nversion " + m.version + "\n";
  text += "archive " + std::to_string(m.archiveSize) + " " + m.archiveSha256 + "\n";
  text += "directory " + std::to_string(m.directory.offset) + " " + std::to_string(m.directory.length) + " " +
          m.directorySha256 + "\n";
  for (const ManifestEntry& e : m.entries) {
    // A path that could not be read back would make another manifest (or inject a record).
    if (auto problem = PathProblem(e.path)) throw std::invalid_argument("cannot write a manifest with " + *problem);
    text += "entry " + std::to_string(e.record.offset) + " " + std::to_string(e.record.length) + " " +
            e.recordSha256 + " " + std::to_string(e.size) + " " + e.sha256 + " " + std::to_string(e.method) + " " +
            OctalText(e.mode) + " " + e.path + "\n";
  }
  return text;
}

std::optional<std::string> ManifestSignatureMessage(std::string_view version, std::string_view body) {
  if (version.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::string message(kSignatureHeader);
  message += "version=";
  message += version;
  message += '\n';
  message += body;
  return message;
}

std::string SignedManifestText(const Manifest& manifest, std::string_view secretKeyBase64) {
  const std::string body = ManifestText(manifest);
  const std::optional<std::string> message = ManifestSignatureMessage(manifest.version, body);
  // ManifestText already refused a version with a line break.
  if (!message) throw std::invalid_argument("the manifest's version holds a line break");
  return body + "signature " + SignMessage(secretKeyBase64, *message) + "\n";
}

std::optional<ParsedManifest> ParseManifest(std::string_view bytes, std::string* why) {
  if (bytes.size() > kMaxManifestBytes)
    return Refuse(why, "the manifest is larger than " + std::to_string(kMaxManifestBytes) + " bytes");
  if (!utf8::is_valid(bytes.begin(), bytes.end())) return Refuse(why, "the manifest is not UTF-8 text");
  if (bytes.empty() || bytes.back() != '\n')
    return Refuse(why, "the manifest does not end with a line feed (cut short?)");

  ParsedManifest parsed;
  Manifest& m = parsed.manifest;
  enum class Next { First, Version, Archive, Directory, Entries, Nothing } next = Next::First;
  std::size_t number = 0;
  for (std::size_t start = 0; start < bytes.size();) {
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
    const std::string_view record = line.substr(0, line.find(' '));
    if (record != "version" && record != "archive" && record != "directory" && record != "entry" &&
        record != "signature")
      return Refuse(why, at + "unknown record \"" + std::string(record) + "\"");
    const std::string_view rest = line.size() > record.size() ? line.substr(record.size() + 1) : std::string_view();
    // A record met before its turn means the one wanted is missing; one met after, that it repeats.
    const auto expect = [&](std::string_view wanted) -> std::optional<std::string> {
      constexpr std::string_view kOrder[] = {"version", "archive", "directory", "entry"};
      const auto rank = [&](std::string_view name) {
        return std::find(std::begin(kOrder), std::end(kOrder), name == "signature" ? "entry" : name) - std::begin(kOrder);
      };
      if (record == wanted) return std::nullopt;
      if (rank(record) > rank(wanted)) return at + "\"" + std::string(wanted) + "\" is missing";
      return at + "\"" + std::string(record) + "\" is repeated or out of order";
    };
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
        const auto f = Fields(rest, 2, false);
        const auto size = f ? Decimal((*f)[0], std::numeric_limits<std::uint64_t>::max()) : std::nullopt;
        if (!size || !IsDigest((*f)[1]))
          return Refuse(why, at + "\"archive\" needs a size and a lowercase hex SHA-256");
        m.archiveSize = *size;
        m.archiveSha256 = std::string((*f)[1]);
        next = Next::Directory;
        break;
      }
      case Next::Directory: {
        if (auto problem = expect("directory")) return Refuse(why, *problem);
        const auto f = Fields(rest, 3, false);
        const auto offset = f ? Decimal((*f)[0], std::numeric_limits<std::uint64_t>::max()) : std::nullopt;
        const auto length = f ? Decimal((*f)[1], std::numeric_limits<std::uint64_t>::max()) : std::nullopt;
        if (!offset || !length || !IsDigest((*f)[2]))
          return Refuse(why, at + "\"directory\" needs an offset, a length and a lowercase hex SHA-256");
        m.directory = {*offset, *length};
        m.directorySha256 = std::string((*f)[2]);
        next = Next::Entries;
        break;
      }
      case Next::Entries: {
        if (record == "signature") {
          if (!IsWellFormedSignature(rest)) return Refuse(why, at + "the signature is not base64 of an Ed25519 signature");
          parsed.body = std::string(bytes.substr(0, lineStart));
          parsed.signature = std::string(rest);
          next = Next::Nothing;
          break;
        }
        if (auto problem = expect("entry")) return Refuse(why, *problem);
        const auto f = Fields(rest, 8, true);
        if (!f) return Refuse(why, at + "\"entry\" needs eight fields");
        const auto number64 = [](std::string_view t) { return Decimal(t, std::numeric_limits<std::uint64_t>::max()); };
        const auto offset = number64((*f)[0]), length = number64((*f)[1]), size = number64((*f)[3]);
        const auto method = Decimal((*f)[5], std::numeric_limits<std::uint16_t>::max());
        const auto mode = Octal((*f)[6]);
        if (!offset || !length || !size) return Refuse(why, at + "a malformed number in \"entry\"");
        if (!IsDigest((*f)[2]) || !IsDigest((*f)[4])) return Refuse(why, at + "a malformed SHA-256 in \"entry\"");
        if (!method) return Refuse(why, at + "a malformed compression method in \"entry\"");
        if (!mode) return Refuse(why, at + "a malformed octal mode in \"entry\"");
        if (auto problem = PathProblem((*f)[7])) return Refuse(why, at + *problem);
        m.entries.push_back({{*offset, *length},
                             std::string((*f)[2]),
                             *size,
                             std::string((*f)[4]),
                             static_cast<std::uint16_t>(*method),
                             *mode,
                             std::string((*f)[7])});
        break;
      }
      case Next::First:
      case Next::Nothing:
        break;
    }
  }
  if (next != Next::Entries && next != Next::Nothing) {
    const char* missing = next == Next::Version ? "version" : next == Next::Archive ? "archive" : "directory";
    return Refuse(why, "the manifest has no \"" + std::string(missing) + "\" line");
  }
  if (next == Next::Entries) parsed.body = std::string(bytes);
  return parsed;
}

bool VerifyManifest(const ParsedManifest& parsed, std::string_view publicKeyBase64, std::string_view version) {
  const auto refuse = [](const std::string& reason) {
    Log(log::kSignature, "manifest signature refused: " + reason);
    return false;
  };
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
    return r.offset <= m.archiveSize && r.length <= m.archiveSize - r.offset;
  };
  if (!fits(m.directory)) return problem("the central directory does not end inside the archive");
  if (m.directory.length > kMaxDirectoryBytes)
    return problem("the central directory is larger than " + std::to_string(kMaxDirectoryBytes) + " bytes");
  std::uint64_t previousEnd = 0;
  for (const ManifestEntry& e : m.entries) {
    const std::string name = "the record of \"" + e.path + "\"";
    if (!fits(e.record)) return problem(name + " does not lie inside the archive");
    if (e.record.offset < previousEnd) return problem(name + " overlaps or precedes the one before it");
    if (e.record.length < kLocalHeaderSize + e.path.size())
      return problem(name + " is shorter than a local header with its path");
    if (e.record.end() > m.directory.offset) return problem(name + " runs into the central directory");
    previousEnd = e.record.end();
  }
  return std::nullopt;
}

Manifest DescribeArchive(const std::string& archivePath, std::string version) {
  const ArchiveFile file(archivePath);
  const DirectoryPlace place = FindDirectory(file);
  const std::string directory = file.Read(place.range.offset, static_cast<std::size_t>(place.range.length));
  std::string why;
  const auto headers = ReadFileHeaders(directory, &why);
  if (!headers) file.Fail(why);
  if (headers->size() != place.count)
    file.Fail("the end record counts " + std::to_string(place.count) + " entries, the central directory holds " +
              std::to_string(headers->size()));

  Manifest m;
  m.version = std::move(version);
  m.archiveSize = file.size();
  m.archiveSha256 = file.Sha256Of({0, file.size()});
  m.directory = place.range;
  m.directorySha256 = file.Sha256Of(place.range);

  std::string unavailable;
  if (!LoadZip(&unavailable)) file.Fail(unavailable);
  int error = 0;
  std::unique_ptr<zip_t, ZipDiscard> zip(Zip().open(archivePath.c_str(), ZIP_RDONLY, &error));
  if (!zip) file.Fail("libzip cannot open it (error " + std::to_string(error) + ")");
  if (Zip().get_num_entries(zip.get(), 0) != static_cast<zip_int64_t>(headers->size()))
    file.Fail("libzip counts another number of entries than its central directory holds");

  // Records lie in the order of their offsets, which need not be the directory's.
  std::vector<std::size_t> order(headers->size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return (*headers)[a].localOffset < (*headers)[b].localOffset; });
  for (std::size_t k = 0; k < order.size(); ++k) {
    const FileHeader& h = (*headers)[order[k]];
    const std::string quoted = "\"" + std::string(h.name) + "\"";
    if (auto problem = PathProblem(h.name)) file.Fail("the entry " + quoted + " has " + *problem);
    const std::uint64_t next = k + 1 < order.size() ? (*headers)[order[k + 1]].localOffset : place.range.offset;
    if (next == h.localOffset) file.Fail("two entries share the record at offset " + std::to_string(h.localOffset));
    if (next < h.localOffset) file.Fail("the record of " + quoted + " lies inside the central directory");
    const ByteRange record{h.localOffset, next - h.localOffset};

    const std::string local = file.Read(record.offset, std::min<std::size_t>(kLocalHeaderSize, record.length));
    if (local.size() < kLocalHeaderSize || Le32(local, 0) != kLocalHeaderSignature)
      file.Fail("no local header where the record of " + quoted + " begins");
    const std::uint64_t headerLength = kLocalHeaderSize + std::uint64_t{Le16(local, 26)} + Le16(local, 28);
    if (std::size_t{Le16(local, 26)} != h.name.size() || headerLength > record.length ||
        file.Read(record.offset + kLocalHeaderSize, h.name.size()) != h.name)
      file.Fail("the local header of " + quoted + " does not carry its name");
    if (h.compressedSize > record.length - headerLength)
      file.Fail("the data of " + quoted + " runs past its record");

    const auto index = static_cast<zip_uint64_t>(order[k]);
    const char* zipName = Zip().get_name(zip.get(), index, ZIP_FL_ENC_RAW);
    if (!zipName || std::string_view(zipName) != h.name)
      file.Fail("libzip reads another entry than " + quoted + " at its place in the directory");
    auto [sha256, size] = ContentOf(file, zip.get(), index, h.name);
    if (size != h.size) file.Fail("the content of " + quoted + " is not the size its header says");

    ManifestEntry e;
    e.record = record;
    e.recordSha256 = file.Sha256Of(record);
    e.size = size;
    e.sha256 = std::move(sha256);
    e.method = h.method;
    e.mode = (h.madeBy >> 8) == kMadeByUnix ? h.externalAttributes >> 16 : 0;
    e.path = std::string(h.name);
    m.entries.push_back(std::move(e));
  }
  return m;
}

std::optional<std::string> RebuiltDirectory(std::string_view directory, const Manifest& manifest,
                                            const std::vector<std::size_t>& chosen, std::string* why) {
  const auto refuse = [why](std::string reason) -> std::optional<std::string> {
    Log(log::kDownload, "cannot rebuild the central directory: " + reason);
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  if (directory.size() > kMaxDirectoryBytes)
    return refuse("the central directory is larger than " + std::to_string(kMaxDirectoryBytes) + " bytes");
  std::string reason;
  const auto headers = ReadFileHeaders(directory, &reason);
  if (!headers) return refuse(reason);
  std::multimap<std::uint64_t, std::size_t> byOffset;
  for (std::size_t i = 0; i < headers->size(); ++i) byOffset.emplace((*headers)[i].localOffset, i);

  std::string out;
  std::uint64_t offset = 0;  // where the next chosen record lies in the new archive
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    const std::size_t index = chosen[k];
    if (index >= manifest.entries.size()) return refuse("entry " + std::to_string(index) + " is not in the manifest");
    if (k > 0 && index <= chosen[k - 1]) return refuse("the chosen entries are not in ascending order");
    const ManifestEntry& e = manifest.entries[index];
    const std::string quoted = "\"" + e.path + "\"";
    if (byOffset.count(e.record.offset) != 1)
      return refuse("the central directory holds " + std::to_string(byOffset.count(e.record.offset)) +
                    " file headers at the record offset of " + quoted + ", not one");
    const FileHeader& h = (*headers)[byOffset.find(e.record.offset)->second];
    if (h.name != e.path) return refuse("the file header at the record of " + quoted + " names another entry");
    if (h.method != e.method) return refuse("the file header of " + quoted + " has another compression method");

    std::string copy(directory.substr(h.at, h.length));
    const std::size_t field = h.offsetField - h.at;
    if (h.offsetIs64) {
      Put64(copy, field, offset);
    } else if (offset >= kNo32) {
      return refuse("the record of " + quoted + " would lie beyond 4 GiB and its header has no ZIP64 field");
    } else {
      Put32(copy, field, static_cast<std::uint32_t>(offset));
    }
    out += copy;
    if (e.record.length > std::numeric_limits<std::uint64_t>::max() - offset)
      return refuse("the chosen records add up to more than 64 bits count");
    offset += e.record.length;
  }
  if (chosen.size() >= kNo16) return refuse("more entries than an end record without ZIP64 counts");
  if (out.size() >= kNo32 || offset >= kNo32)
    return refuse("the new central directory would lie beyond 4 GiB, which needs ZIP64 end records");

  std::string end(kEndSize, '\0');
  Put32(end, 0, kEndSignature);
  Put16(end, 8, static_cast<std::uint16_t>(chosen.size()));
  Put16(end, 10, static_cast<std::uint16_t>(chosen.size()));
  Put32(end, 12, static_cast<std::uint32_t>(out.size()));
  Put32(end, 16, static_cast<std::uint32_t>(offset));
  return out + end;
}

}  // namespace korvanta::platform
