/*
 * Reads a ZIP archive through an ArchiveSource. ZipReader::Open finds the end record in the file's
 * tail, follows a Zip64 locator when one stands before it, checks that the central directory fills
 * the space up to those records, and turns every directory header into a ZipEntryInfo with a UTF-8
 * name; any failure yields no reader, with a Failure kind and a reason text. ZipEntryStream serves
 * one entry's data: Open checks the entry and finds the data past its local header, then Read
 * returns it stored or inflated in the caller's chunks and checks the CRC when the data ends.
 */
#include "ZipReader.h"

#include "ZipRecords.h"

#include <utf8.h>
#include <zlib.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>

namespace korvanta::platform {
namespace {

namespace zr = zip_records;

// The texts a damaged archive has always been reported with.
constexpr char kInconsistent[] = "Zip archive inconsistent";
// Flag bits tested below: an encrypted entry is refused by ZipEntryStream::Open, and a name with
// the UTF-8 bit must be valid UTF-8 or the whole archive is refused.
constexpr std::uint16_t kEncryptedFlag = 0x0001;
constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr std::uint16_t kStored = 0, kDeflated = 8;
constexpr std::uint16_t kUnicodePathExtraId = 0x7075;  // Info-ZIP: a UTF-8 name beside a legacy one
constexpr std::size_t kInputChunk = 64 * 1024;

// Bytes 0x80-0xFF of code page 437, the legacy encoding of names not flagged UTF-8.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

void AppendUtf8(std::string& out, char32_t c) {
  utf8::append(c, std::back_inserter(out));
}

// Bytes below 0x80 are copied unchanged; each higher byte is looked up at byte minus 0x80 (0x81
// takes slot 1) and appended as UTF-8, so the result is always valid UTF-8.
std::string FromCp437(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) out += c;
    else AppendUtf8(out, kCp437High[byte - 0x80]);
  }
  return out;
}

// Loops because ReadAt may return fewer bytes than asked; a zero result counts as failure too, so
// a source that ends early cannot loop forever.
bool ReadFully(ArchiveSource& source, std::uint64_t offset, std::string& out, std::size_t size) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const std::int64_t got = source.ReadAt(offset + done, out.data() + done, size - done);
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// The Info-ZIP Unicode path of a name not flagged UTF-8, when it belongs to the stored name.
std::optional<std::string> UnicodePath(std::string_view dir, const zr::FileHeader& h) {
  const zr::CentralHeader header(dir, h.at);
  std::size_t extra = h.at + zr::kFileHeaderSize + header.NameLength();
  const std::size_t end = extra + header.ExtraLength();
  // Each extra block is a 2-byte id and a 2-byte length before its data; fewer than 4 bytes left
  // ends the walk.
  while (end - extra >= 4) {
    const std::uint16_t id = zr::Le16(dir, extra), length = zr::Le16(dir, extra + 2);
    const std::size_t data = extra + 4;
    if (length > end - data) break;
    // Only version 1 is read: one version byte, the 4-byte CRC of the stored name, then the UTF-8
    // name, hence the minimum length of 5.
    if (id == kUnicodePathExtraId && length >= 5 && dir[data] == 1) {
      const auto nameCrc = static_cast<std::uint32_t>(
          ::crc32(0, reinterpret_cast<const Bytef*>(h.name.data()), static_cast<uInt>(h.name.size())));
      const std::string_view unicode = dir.substr(data + 5, length - 5u);
      // The Unicode name is used only when its CRC matches the raw name and it is valid UTF-8;
      // otherwise the walk goes on to later blocks.
      if (zr::Le32(dir, data + 1) == nameCrc && utf8::is_valid(unicode.begin(), unicode.end()))
        return std::string(unicode);
    }
    extra = data + length;
  }
  return std::nullopt;
}

// The entry's name in UTF-8; nothing when it is flagged UTF-8 but is not.
std::optional<std::string> EntryName(std::string_view dir, const zr::FileHeader& h) {
  const bool valid = utf8::is_valid(h.name.begin(), h.name.end());
  if (h.flags & kUtf8Flag) return valid ? std::optional<std::string>(h.name) : std::nullopt;
  if (auto unicode = UnicodePath(dir, h)) return unicode;
  // Unflagged names prefer a matching Unicode path; otherwise a name that already is valid UTF-8,
  // plain ASCII for one, is kept, and only the rest are read as code page 437.
  return valid ? std::string(h.name) : FromCp437(h.name);
}

// Where the end record lies in `tail`, the file's last bytes: the last signature whose comment ends
// within the file. A comment that runs past the end is a cut or forged archive, which libzip, the
// extractor's reader before this one, refused too.
std::optional<std::size_t> FindEndRecord(const std::string& tail, bool& signatureSeen) {
  // Scans backward from the last offset where a whole end record fits, so the match nearest the
  // file's end is tried first.
  for (std::size_t at = tail.size() - zr::kEndSize + 1; at-- > 0;) {
    if (zr::Le32(tail, at) != zr::kEndSignature) continue;
    signatureSeen = true;
    // For a 100-byte tail with a signature at 10, 100 - 10 - 22 = 68 bytes follow the record, so a
    // comment length of 70 rejects that match and the scan goes on.
    if (zr::EndRecord(tail, at).CommentLength() <= tail.size() - at - zr::kEndSize) return at;
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<ZipReader> ZipReader::Open(std::unique_ptr<ArchiveSource> source, Failure& failure, std::string& why) {
  const auto fail = [&](Failure kind, std::string reason) {
    failure = kind;
    why = std::move(reason);
    return nullptr;
  };
  const std::uint64_t fileSize = source->Size();
  if (fileSize < zr::kEndSize) return fail(Failure::kNoDirectory, "no end record");

  // The end record is the last one in the file's final 64 KiB and 22 bytes (its comment's most).
  const std::uint64_t tailAt = fileSize - std::min<std::uint64_t>(fileSize, zr::kEndSize + 0xFFFF);
  std::string tail;
  if (!ReadFully(*source, tailAt, tail, static_cast<std::size_t>(fileSize - tailAt)))
    return fail(Failure::kDamaged, "Read error");
  bool signatureSeen = false;
  const std::optional<std::size_t> found = FindEndRecord(tail, signatureSeen);
  // A signature without a fitting record means damage; no signature at all means the file holds no
  // ZIP directory.
  if (!found) return signatureSeen ? fail(Failure::kDamaged, kInconsistent) : fail(Failure::kNoDirectory, "no end record");
  const std::size_t at = *found;
  const zr::EndRecord end(tail, at);
  const std::uint64_t endAt = tailAt + at;

  std::uint64_t entries = end.Entries(), entriesOnDisk = end.EntriesOnDisk();
  std::uint64_t dirSize = end.DirectorySize(), dirOffset = end.DirectoryOffset();
  std::uint64_t disk = end.Disk(), dirDisk = end.DirectoryDisk();
  std::uint64_t dirLimit = endAt;  // the directory ends before the records that describe it
  // A Zip64 locator, when present, sits just before the end record, so it is looked for only when
  // the end record starts at least a locator's size into the file.
  if (endAt >= zr::kZip64LocatorSize) {
    std::string locatorBytes;
    if (!ReadFully(*source, endAt - zr::kZip64LocatorSize, locatorBytes, zr::kZip64LocatorSize))
      return fail(Failure::kDamaged, "Read error");
    const zr::Zip64Locator locator(locatorBytes, 0);
    if (locator.Signature() == zr::kZip64LocatorSignature) {
      const std::uint64_t zip64At = locator.EndOffset();
      std::string zip64Bytes;
      if (locator.Disks() > 1 || locator.EndDisk() != 0) return fail(Failure::kDamaged, "Multi-disk zip archives not supported");
      // The Zip64 end record must lie wholly before the locator; the bounds are written as
      // differences so large offsets cannot wrap around.
      if (zip64At > endAt - zr::kZip64LocatorSize || endAt - zr::kZip64LocatorSize - zip64At < zr::kZip64EndSize ||
          !ReadFully(*source, zip64At, zip64Bytes, zr::kZip64EndSize))
        return fail(Failure::kDamaged, kInconsistent);
      const zr::Zip64EndRecord zip64(zip64Bytes, 0);
      if (zip64.Signature() != zr::kZip64EndSignature) return fail(Failure::kDamaged, kInconsistent);
      entries = zip64.Entries();
      entriesOnDisk = zip64.EntriesOnDisk();
      dirSize = zip64.DirectorySize();
      dirOffset = zip64.DirectoryOffset();
      disk = zip64.Disk();
      dirDisk = zip64.DirectoryDisk();
      dirLimit = zip64At;
    }
  }
  if (disk != 0 || dirDisk != 0 || entries != entriesOnDisk)
    return fail(Failure::kDamaged, "Multi-disk zip archives not supported");
  // The directory ends where the records that describe it begin, as libzip, the reader before, held.
  if (dirOffset > dirLimit || dirSize != dirLimit - dirOffset) return fail(Failure::kDamaged, kInconsistent);

  // With the end record at 5,000 and a directory size of 1,000, only an offset of 4,000 passes the
  // check above; the directory is then read in one piece.
  std::string dir;
  if (!ReadFully(*source, dirOffset, dir, static_cast<std::size_t>(dirSize))) return fail(Failure::kDamaged, "Read error");
  std::string detail;
  const auto headers = zr::ReadFileHeaders(dir, &detail);
  // Parsing must succeed and yield exactly the end record's entry count, so extra or missing
  // headers refuse the archive.
  if (!headers || headers->size() != entries) return fail(Failure::kDamaged, kInconsistent);

  auto reader = std::unique_ptr<ZipReader>(new ZipReader);
  reader->entries_.reserve(headers->size());
  for (const zr::FileHeader& h : *headers) {
    std::optional<std::string> name = EntryName(dir, h);
    if (!name) return fail(Failure::kDamaged, kInconsistent);
    ZipEntryInfo& e = reader->entries_.emplace_back();
    e.name = std::move(*name);
    e.flags = h.flags;
    e.method = h.method;
    e.madeBy = h.madeBy;
    e.crc = h.crc;
    e.externalAttributes = h.externalAttributes;
    e.compressedSize = h.compressedSize;
    e.size = h.size;
    e.localOffset = h.localOffset;
  }
  reader->source_ = std::move(source);
  return reader;
}

// Holds zlib's state for a deflated entry; ready records a successful inflateInit2, so inflateEnd
// runs only on an initialised stream.
struct ZipEntryStream::Inflater {
  z_stream stream{};
  bool ready = false;
  std::vector<char> input = std::vector<char>(kInputChunk);
  ~Inflater() {
    if (ready) ::inflateEnd(&stream);
  }
};

ZipEntryStream::ZipEntryStream(ArchiveSource& source, const ZipEntryInfo& entry) : source_(source), entry_(entry) {}
ZipEntryStream::~ZipEntryStream() = default;

// Returns an empty string on success or the reason the entry cannot be read; Read needs a
// successful Open first, since dataAt_ and a deflated entry's inflater are set here.
std::string ZipEntryStream::Open() {
  if (entry_.flags & kEncryptedFlag) return "No password provided";
  if (entry_.method != kStored && entry_.method != kDeflated) return "Compression method not supported";
  std::string bytes;
  if (entry_.localOffset > source_.Size() || source_.Size() - entry_.localOffset < zr::kLocalHeaderSize ||
      !ReadFully(source_, entry_.localOffset, bytes, zr::kLocalHeaderSize))
    return kInconsistent;
  const zr::LocalHeader local(bytes, 0);
  if (local.Signature() != zr::kLocalHeaderSignature) return kInconsistent;
  // The data follows the local header's own name and extra field, whose lengths may differ from
  // the central directory's, so they are read here.
  dataAt_ = entry_.localOffset + zr::kLocalHeaderSize + local.NameLength() + local.ExtraLength();
  if (entry_.method == kDeflated) {
    inflater_ = std::make_unique<Inflater>();
    // Negative window bits ask zlib for raw deflate data, with no zlib header or trailer.
    if (::inflateInit2(&inflater_->stream, -MAX_WBITS) != Z_OK) return "Malloc failure";
    inflater_->ready = true;
  }
  return {};
}

std::int64_t ZipEntryStream::Fail(std::string why) {
  error_ = std::move(why);
  return -1;
}

// Returns the bytes produced, 0 once the data has ended with a matching CRC, and -1 on an error,
// after which every call returns -1 again.
std::int64_t ZipEntryStream::Read(char* buffer, std::size_t size) {
  if (!error_.empty()) return -1;
  if (ended_) return 0;
  // The data must lie in the file: a size that says otherwise is the directory's damage.
  if (consumed_ == 0 && (dataAt_ > source_.Size() || entry_.compressedSize > source_.Size() - dataAt_))
    return Fail(kInconsistent);
  // The CRC runs over the uncompressed bytes as they are handed out, so it is complete only when
  // the data reports its end.
  const std::int64_t got = entry_.method == kStored ? ReadStored(buffer, size) : ReadDeflated(buffer, size);
  if (got > 0) {
    crc_ = static_cast<std::uint32_t>(
        ::crc32(crc_, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(got)));
    return got;
  }
  if (got < 0) return got;
  ended_ = true;
  // A zero read marks the end; a CRC mismatch turns that end into an error, so a caller sees 0
  // only for intact data.
  return crc_ == entry_.crc ? 0 : Fail("CRC error");
}

std::int64_t ZipEntryStream::ReadStored(char* buffer, std::size_t size) {
  // A stored entry's bytes are copied unchanged, so its two sizes must be equal.
  if (entry_.compressedSize != entry_.size) return Fail(kInconsistent);
  const std::uint64_t left = entry_.compressedSize - consumed_;
  const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, size));
  if (wanted == 0) return 0;
  const std::int64_t got = source_.ReadAt(dataAt_ + consumed_, buffer, wanted);
  if (got <= 0) return Fail("Read error");
  consumed_ += static_cast<std::uint64_t>(got);
  return got;
}

std::int64_t ZipEntryStream::ReadDeflated(char* buffer, std::size_t size) {
  z_stream& z = inflater_->stream;
  // zlib counts in 32 bits: a larger request is simply served in parts.
  z.next_out = reinterpret_cast<Bytef*>(buffer);
  // A request of 5 GiB, for example, is capped at the largest uInt; Read returns that count and
  // the caller asks again.
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(size, std::numeric_limits<uInt>::max()));
  while (z.avail_out > 0) {
    // Input is read only when zlib has used all it holds and compressed data remains, so
    // compressedSize bounds every read.
    if (z.avail_in == 0 && consumed_ < entry_.compressedSize) {
      const auto wanted =
          static_cast<std::size_t>(std::min<std::uint64_t>(entry_.compressedSize - consumed_, inflater_->input.size()));
      const std::int64_t got = source_.ReadAt(dataAt_ + consumed_, inflater_->input.data(), wanted);
      if (got <= 0) return Fail("Read error");
      consumed_ += static_cast<std::uint64_t>(got);
      z.next_in = reinterpret_cast<Bytef*>(inflater_->input.data());
      z.avail_in = static_cast<uInt>(got);
    }
    const int result = ::inflate(&z, Z_NO_FLUSH);
    if (result == Z_STREAM_END) break;
    if (result == Z_BUF_ERROR && z.avail_in == 0 && consumed_ == entry_.compressedSize)
      return Fail("Compressed data invalid");  // the data ends before its stream does
    // Z_BUF_ERROR with input still to come only means no progress this round, so the loop refills;
    // any other code ends the entry in error.
    if (result != Z_OK && result != Z_BUF_ERROR) return Fail(result == Z_MEM_ERROR ? "Malloc failure" : "Compressed data invalid");
  }
  return static_cast<std::int64_t>(reinterpret_cast<char*>(z.next_out) - buffer);
}

}  // namespace korvanta::platform
