/*
 * Builds the manifest of a ZIP archive by reading its end records to find the central directory,
 * and rejects split archives and counts that disagree. Every central header is then checked
 * against its local header and its bytes on disk. Entries are described in order of local-header
 * offset, so each record spans up to the next record's offset, or up to the directory for the last
 * one. Libzip opens the same file a second time to hash each entry's content, and its entry index
 * and name must agree with the central directory's. Every inconsistency throws through
 * ArchiveFile::Fail, which names the archive.
 */
#include "ArchiveDescription.h"

#include "Signing.h"
#include "UniqueFd.h"
#include "ZipLibrary.h"
#include "ZipRecords.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace korvanta::publish {
namespace {

using namespace korvanta::platform;
using namespace korvanta::platform::zip_records;

// A read-only view of the archive. Its size is fixed when the file is opened, and every read is
// checked against that size.
class ArchiveFile {
 public:
  // Throws when the path cannot be opened or examined, or is not a regular file. A directory or
  // device therefore never reaches the ZIP parsing.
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
    // Written as `length > size_ - offset` rather than `offset + length > size_`, so a huge offset
    // read from a record cannot wrap around and pass the check.
    if (offset > size_ || length > size_ - offset) Fail("a record points past the end of the file");
    std::string bytes(length, '\0');
    std::size_t done = 0;
    while (done < length) {
      const ssize_t n = ::pread(fd_.get(), bytes.data() + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path_);
      // pread returning 0 before `length` bytes means the file shrank since fstat.
      if (n == 0) Fail("the file ended while it was read");
      done += static_cast<std::size_t>(n);
    }
    return bytes;
  }

  // Hashes in 256 KiB pieces so that large ranges are never held in memory whole. A 600 KiB range
  // reads 256, 256, then 88 KiB.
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

// Deleters that let unique_ptr release libzip's archive and entry handles through the loaded
// library.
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

// The end record: in the last 22 bytes plus at most a 65535-byte comment; where it begins.
std::uint64_t FindEndRecord(const ArchiveFile& file, std::string& tail) {
  const std::uint64_t size = file.size();
  if (size < kEndSize) file.Fail("too short for a ZIP archive");
  // The end record must start within the last kEndSize + 0xFFFF bytes. Smaller files are read
  // whole, and tailStart becomes 0.
  const std::uint64_t tailStart = size - std::min<std::uint64_t>(size, kEndSize + 0xFFFF);
  tail = file.Read(tailStart, static_cast<std::size_t>(size - tailStart));
  // Scans backward from the last place a record fits. With a 100-byte tail and a 22-byte record,
  // `at` runs from 78 down to 0. The length check also requires the comment to end exactly at end
  // of file, which rejects a signature that appears inside a comment.
  for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    const EndRecord end(tail, at);
    if (end.Signature() == kEndSignature && at + kEndSize + end.CommentLength() == tail.size()) {
      // Trimming makes the record start at 0 in `tail`, where FindDirectory reads it.
      tail.erase(0, at);
      return tailStart + at;
    }
  }
  file.Fail("no end of central directory record");
}

// The directory's place from the ZIP64 end record its locator (just before `endOffset`) names;
// `limit` becomes where that record begins.
DirectoryPlace Zip64Place(const ArchiveFile& file, std::uint64_t endOffset, std::uint64_t& limit) {
  // The locator sits directly before the classic end record. FindDirectory has already matched its
  // signature.
  const std::string bytes = file.Read(endOffset - kZip64LocatorSize, kZip64LocatorSize);
  const Zip64Locator locator(bytes, 0);
  const std::uint64_t zip64End = locator.EndOffset();
  if (locator.EndDisk() != 0 || locator.Disks() > 1) file.Fail("split archives are not read");
  // The ZIP64 end record must fit whole between its own offset and the locator. The check is
  // subtraction-based, so large offsets cannot overflow.
  if (zip64End > endOffset - kZip64LocatorSize || endOffset - kZip64LocatorSize - zip64End < kZip64EndSize)
    file.Fail("the ZIP64 end record lies outside the archive");
  const std::string record = file.Read(zip64End, kZip64EndSize);
  const Zip64EndRecord z(record, 0);
  if (z.Signature() != kZip64EndSignature) file.Fail("no ZIP64 end record where its locator points");
  if (z.Disk() != 0 || z.DirectoryDisk() != 0) file.Fail("split archives are not read");
  if (z.EntriesOnDisk() != z.Entries()) file.Fail("the ZIP64 end record's two entry counts differ");
  // The central directory must then end before the ZIP64 end record, not before the classic one.
  limit = zip64End;
  return {{z.DirectoryOffset(), z.DirectorySize()}, z.Entries()};
}

DirectoryPlace FindDirectory(const ArchiveFile& file) {
  std::string tail;
  const std::uint64_t endOffset = FindEndRecord(file, tail);
  const EndRecord end(tail, 0);
  if (end.Disk() != 0 || end.DirectoryDisk() != 0) file.Fail("split archives are not read");
  DirectoryPlace place{{end.DirectoryOffset(), end.DirectorySize()}, end.Entries()};
  if (end.EntriesOnDisk() != place.count) file.Fail("the end record's two entry counts differ");
  std::uint64_t directoryLimit = endOffset;
  // A locator is recognised only by its signature just before the end record. An archive too short
  // to hold one has none.
  const bool locator = endOffset >= kZip64LocatorSize &&
                       Le32(file.Read(endOffset - kZip64LocatorSize, 4), 0) == kZip64LocatorSignature;
  if (locator)
    place = Zip64Place(file, endOffset, directoryLimit);
  else if (place.count == kNo16 || place.range.offset == kNo32 || place.range.length == kNo32)
    file.Fail("the end record defers to a ZIP64 end record that is not there");
  // Checks the directory against `directoryLimit` in an overflow-safe way. It is the ZIP64 end
  // record's start when one exists, otherwise the classic end record's.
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
  // Reads the decompressed stream until fread returns 0. The byte count it sums is compared by the
  // caller with the header's size.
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

// One entry's description: its record runs from its local header to the next record (or the
// directory), carries its name in both headers, and its content reads whole through libzip.
ManifestEntry DescribeEntry(const ArchiveFile& file, zip_t* archive, const FileHeader& h, std::uint64_t next,
                            zip_uint64_t index) {
  const std::string quoted = "\"" + std::string(h.name) + "\"";
  if (auto problem = ManifestPathProblem(h.name)) file.Fail("the entry " + quoted + " has " + *problem);
  // After sorting by offset, equal neighbouring offsets mean two central headers point at one
  // local header.
  if (next == h.localOffset) file.Fail("two entries share the record at offset " + std::to_string(h.localOffset));
  // For the last record, `next` is the directory's offset, so a local offset beyond it lands here.
  if (next < h.localOffset) file.Fail("the record of " + quoted + " lies inside the central directory");
  const ByteRange record{h.localOffset, next - h.localOffset};

  // Reads no more than the record holds. A record shorter than a local header is caught by the
  // size test that follows.
  const std::string local = file.Read(record.offset, std::min<std::size_t>(kLocalHeaderSize, record.length));
  const LocalHeader header(local, 0);
  if (local.size() < kLocalHeaderSize || header.Signature() != kLocalHeaderSignature)
    file.Fail("no local header where the record of " + quoted + " begins");
  // Widened to 64 bits so that the two 16-bit lengths plus the fixed size cannot wrap.
  const std::uint64_t headerLength = kLocalHeaderSize + std::uint64_t{header.NameLength()} + header.ExtraLength();
  if (std::size_t{header.NameLength()} != h.name.size() || headerLength > record.length ||
      file.Read(record.offset + kLocalHeaderSize, h.name.size()) != h.name)
    file.Fail("the local header of " + quoted + " does not carry its name");
  // The compressed data must fit in the record after its local header and name.
  if (h.compressedSize > record.length - headerLength) file.Fail("the data of " + quoted + " runs past its record");

  // The raw name at this index must equal the central header's. This guarantees libzip hashes the
  // same entry that is being described.
  const char* zipName = Zip().get_name(archive, index, ZIP_FL_ENC_RAW);
  if (!zipName || std::string_view(zipName) != h.name)
    file.Fail("libzip reads another entry than " + quoted + " at its place in the directory");
  auto [sha256, size] = ContentOf(file, archive, index, h.name);
  if (size != h.size) file.Fail("the content of " + quoted + " is not the size its header says");

  ManifestEntry e;
  e.record = record;
  e.recordSha256 = file.Sha256Of(record);
  e.size = size;
  e.sha256 = std::move(sha256);
  e.method = h.method;
  // Keeps a Unix mode only when the high byte of madeBy names a Unix host. For example, external
  // attributes 0x81A40000 give mode 0x81A4; other hosts give 0.
  e.mode = (h.madeBy >> 8) == kMadeByUnix ? h.externalAttributes >> 16 : 0;
  e.path = std::string(h.name);
  return e;
}

}  // namespace

Manifest DescribeArchive(const std::string& archivePath, std::string version) {
  const ArchiveFile file(archivePath);
  const DirectoryPlace place = FindDirectory(file);
  // The directory is read whole, which is why FindDirectory caps its length.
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
  // Hashes the whole archive independently of the per-record hashes.
  m.archiveSha256 = file.Sha256Of({0, file.size()});
  m.directory = place.range;
  m.directorySha256 = file.Sha256Of(place.range);

  std::string unavailable;
  if (!LoadZip(&unavailable)) file.Fail(unavailable);
  int error = 0;
  std::unique_ptr<zip_t, ZipDiscard> archive(Zip().open(archivePath.c_str(), ZIP_RDONLY, &error));
  if (!archive) file.Fail("libzip cannot open it (error " + std::to_string(error) + ")");
  // Libzip must see exactly as many entries as the parsed directory. Otherwise indices could point
  // at different entries.
  if (Zip().get_num_entries(archive.get(), 0) != static_cast<zip_int64_t>(headers->size()))
    file.Fail("libzip counts another number of entries than its central directory holds");

  // Records lie in the order of their offsets, which need not be the directory's.
  std::vector<std::size_t> order(headers->size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // stable_sort keeps duplicate offsets in directory order, and as neighbours they are rejected in
  // DescribeEntry.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return (*headers)[a].localOffset < (*headers)[b].localOffset; });
  for (std::size_t k = 0; k < order.size(); ++k) {
    // With offsets 0, 120 and 500 and the directory at 900, the records are [0,120), [120,500) and
    // [500,900).
    const std::uint64_t next = k + 1 < order.size() ? (*headers)[order[k + 1]].localOffset : place.range.offset;
    m.entries.push_back(
        DescribeEntry(file, archive.get(), (*headers)[order[k]], next, static_cast<zip_uint64_t>(order[k])));
  }
  return m;
}

}  // namespace korvanta::publish
