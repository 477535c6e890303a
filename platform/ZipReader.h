// Reading a ZIP archive: its end records and central directory (ZIP64 included), and the data of
// stored and deflated entries, inflated by zlib and checked against their CRC-32. The archive's
// bytes come through one positioned read (ArchiveSource), so the reader itself names no system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvanta::platform {

// Where an archive's bytes come from.
class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Up to `size` bytes from `offset`; fewer only at the end of the file; -1 on failure.
  virtual std::int64_t ReadAt(std::uint64_t offset, char* buffer, std::size_t size) = 0;
};

struct ZipEntryInfo {
  std::string name;  // UTF-8: as stored when flagged or valid so, otherwise read as code page 437
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t madeBy = 0;
  std::uint32_t crc = 0;
  std::uint32_t externalAttributes = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint64_t localOffset = 0;
};

class ZipReader {
 public:
  enum class Failure {
    kNoDirectory,  // no end record: cut short, or no archive at all
    kDamaged,      // an end record, but the directory it leads to cannot be read
  };
  // Reads the directory; null, with `failure` and the reason in `why`, when it cannot be read.
  static std::unique_ptr<ZipReader> Open(std::unique_ptr<ArchiveSource> source, Failure& failure, std::string& why);

  ArchiveSource& Source() { return *source_; }
  const std::vector<ZipEntryInfo>& Entries() const { return entries_; }

 private:
  std::unique_ptr<ArchiveSource> source_;
  std::vector<ZipEntryInfo> entries_;
};

// The data of one entry, read to its end and checked there.
class ZipEntryStream {
 public:
  ZipEntryStream(ArchiveSource& source, const ZipEntryInfo& entry);
  ~ZipEntryStream();
  ZipEntryStream(const ZipEntryStream&) = delete;
  ZipEntryStream& operator=(const ZipEntryStream&) = delete;

  // Empty when the entry's data can be read; otherwise why not ("No password provided",
  // "Compression method not supported", "Zip archive inconsistent").
  std::string Open();
  // Up to `size` bytes of the entry's data; 0 at its end once its CRC-32 matched; -1 when the data
  // is damaged, the reason in Error() ("CRC error", "Compressed data invalid", ...).
  std::int64_t Read(char* buffer, std::size_t size);
  const std::string& Error() const { return error_; }

 private:
  struct Inflater;
  std::int64_t Fail(std::string why);
  std::int64_t ReadStored(char* buffer, std::size_t size);
  std::int64_t ReadDeflated(char* buffer, std::size_t size);

  ArchiveSource& source_;
  const ZipEntryInfo& entry_;
  std::uint64_t dataAt_ = 0;    // where the entry's data begins in the archive
  std::uint64_t consumed_ = 0;  // compressed bytes read so far
  std::uint32_t crc_ = 0;
  bool ended_ = false;
  std::string error_;
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace korvanta::platform
