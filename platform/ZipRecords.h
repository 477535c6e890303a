// The ZIP records that the manifest's tools read and write, as views with named fields over their
// bytes: the local header, the central directory's file header, the end records and ZIP64's. A view
// never checks its bounds; its reader checks that the record's fixed part is there first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::platform::zip_records {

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

inline std::uint16_t Le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    static_cast<unsigned>(static_cast<unsigned char>(bytes[at + 1])) << 8);
}
inline std::uint32_t Le32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(Le16(bytes, at)) | static_cast<std::uint32_t>(Le16(bytes, at + 2)) << 16;
}
inline std::uint64_t Le64(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint64_t>(Le32(bytes, at)) | static_cast<std::uint64_t>(Le32(bytes, at + 4)) << 32;
}
inline void Put16(std::string& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<char>(value & 0xFF);
  out[at + 1] = static_cast<char>(value >> 8);
}
inline void Put32(std::string& out, std::size_t at, std::uint32_t value) {
  Put16(out, at, static_cast<std::uint16_t>(value & 0xFFFF));
  Put16(out, at + 2, static_cast<std::uint16_t>(value >> 16));
}
inline void Put64(std::string& out, std::size_t at, std::uint64_t value) {
  Put32(out, at, static_cast<std::uint32_t>(value & 0xFFFFFFFF));
  Put32(out, at + 4, static_cast<std::uint32_t>(value >> 32));
}

// A record's fields at their offsets from where it begins in `bytes`.
class RecordView {
 public:
  RecordView(std::string_view bytes, std::size_t at) : bytes_(bytes), at_(at) {}
  std::uint32_t Signature() const { return U32(0); }

 protected:
  std::uint16_t U16(std::size_t field) const { return Le16(bytes_, at_ + field); }
  std::uint32_t U32(std::size_t field) const { return Le32(bytes_, at_ + field); }
  std::uint64_t U64(std::size_t field) const { return Le64(bytes_, at_ + field); }

 private:
  std::string_view bytes_;
  std::size_t at_;
};

class LocalHeader : public RecordView {
 public:
  using RecordView::RecordView;
  std::uint16_t NameLength() const { return U16(26); }
  std::uint16_t ExtraLength() const { return U16(28); }
};

class CentralHeader : public RecordView {
 public:
  static constexpr std::size_t kLocalHeaderOffsetAt = 42;
  using RecordView::RecordView;
  std::uint16_t MadeBy() const { return U16(4); }
  std::uint16_t Flags() const { return U16(8); }
  std::uint16_t Method() const { return U16(10); }
  std::uint32_t Crc() const { return U32(16); }
  std::uint32_t CompressedSize() const { return U32(20); }
  std::uint32_t Size() const { return U32(24); }
  std::uint16_t NameLength() const { return U16(28); }
  std::uint16_t ExtraLength() const { return U16(30); }
  std::uint16_t CommentLength() const { return U16(32); }
  std::uint16_t DiskStart() const { return U16(34); }
  std::uint32_t ExternalAttributes() const { return U32(38); }
  std::uint32_t LocalHeaderOffset() const { return U32(kLocalHeaderOffsetAt); }
};

class EndRecord : public RecordView {
 public:
  static constexpr std::size_t kEntriesOnDiskAt = 8, kEntriesAt = 10, kDirectorySizeAt = 12,
                               kDirectoryOffsetAt = 16;
  using RecordView::RecordView;
  std::uint16_t Disk() const { return U16(4); }
  std::uint16_t DirectoryDisk() const { return U16(6); }
  std::uint16_t EntriesOnDisk() const { return U16(kEntriesOnDiskAt); }
  std::uint16_t Entries() const { return U16(kEntriesAt); }
  std::uint32_t DirectorySize() const { return U32(kDirectorySizeAt); }
  std::uint32_t DirectoryOffset() const { return U32(kDirectoryOffsetAt); }
  std::uint16_t CommentLength() const { return U16(20); }
};

class Zip64Locator : public RecordView {
 public:
  using RecordView::RecordView;
  std::uint32_t EndDisk() const { return U32(4); }
  std::uint64_t EndOffset() const { return U64(8); }
  std::uint32_t Disks() const { return U32(16); }
};

class Zip64EndRecord : public RecordView {
 public:
  using RecordView::RecordView;
  std::uint32_t Disk() const { return U32(16); }
  std::uint32_t DirectoryDisk() const { return U32(20); }
  std::uint64_t EntriesOnDisk() const { return U64(24); }
  std::uint64_t Entries() const { return U64(32); }
  std::uint64_t DirectorySize() const { return U64(40); }
  std::uint64_t DirectoryOffset() const { return U64(48); }
};

// One central directory file header, its ZIP64 values resolved.
struct FileHeader {
  std::size_t at = 0;      // where it begins in the directory
  std::size_t length = 0;  // the whole header: fixed part, name, extra field, comment
  std::uint16_t madeBy = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t size = 0;
  std::uint32_t externalAttributes = 0;
  std::uint64_t localOffset = 0;
  std::size_t offsetField = 0;  // where the offset lies in the directory: the 32-bit field or the ZIP64 one
  bool offsetIs64 = false;
  std::string_view name;
};

// Every file header of a central directory, which must be nothing else; nothing, with the reason
// in `why`, when one cannot be read. Values marked 0xFFFFFFFF are taken from the ZIP64 extra
// field, which must then hold them.
std::optional<std::vector<FileHeader>> ReadFileHeaders(std::string_view dir, std::string* why);

}  // namespace korvanta::platform::zip_records
