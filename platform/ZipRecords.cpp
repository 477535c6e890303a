/*
 * Parses a central directory already in memory into FileHeader values. ReadFileHeaders walks the
 * headers back to back; each ReadFileHeader reads the fixed part through a CentralHeader view and
 * checks that the whole header fits. It then notes in Deferred which fields hold the ZIP64 marker,
 * and ReadExtraFields hands the first ZIP64 extra field to TakeZip64Values to fill them. Any
 * failure sets `why` and ends the whole parse. Each name is a string_view into `dir`, so `dir`
 * must outlive the result.
 */
#include "ZipRecords.h"

namespace korvanta::platform::zip_records {
namespace {

// Which of a header's values its 32- or 16-bit fields defer to the ZIP64 extra field.
struct Deferred {
  // Each flag is set when its 32-bit field equals kNo32, or, for disk, when the 16-bit field
  // equals kNo16.
  bool size = false, compressed = false, offset = false, disk = false;
  bool any() const { return size || compressed || offset || disk; }
};

// Takes the deferred values from the ZIP64 extra field's data, in their fixed order.
bool TakeZip64Values(std::string_view dir, std::size_t data, std::size_t dataEnd, const Deferred& deferred,
                     FileHeader& h, std::string* why) {
  std::size_t field = data;
  const auto take64 = [&](std::uint64_t& value) {
    // `field` only grows after this check passes, so it never exceeds `dataEnd` and the
    // subtraction cannot wrap.
    if (dataEnd - field < 8) return false;
    value = Le64(dir, field);
    field += 8;
    return true;
  };
  // Only deferred values are present, packed in this order. Example: deferring compressed size and
  // offset gives 16 bytes, compressed size at +0 and offset at +8.
  bool complete = (!deferred.size || take64(h.size)) && (!deferred.compressed || take64(h.compressedSize));
  if (complete && deferred.offset) {
    // The offset's location moves to the ZIP64 field before it is read; on a failed read the whole
    // parse fails anyway.
    h.offsetField = field;
    h.offsetIs64 = true;
    complete = take64(h.localOffset);
  }
  if (complete && deferred.disk) {
    // The disk number is 4 bytes; any value other than 0 is refused.
    complete = dataEnd - field >= 4;
    if (complete && Le32(dir, field) != 0) {
      *why = "\"" + std::string(h.name) + "\" lies on another disk: split archives are not read";
      return false;
    }
  }
  if (!complete) *why = "the ZIP64 extra field of \"" + std::string(h.name) + "\" lacks a value its header defers to it";
  return complete;
}

// Walks the extra fields after the name; the first ZIP64 one supplies the deferred values.
bool ReadExtraFields(std::string_view dir, std::size_t extra, std::size_t extraEnd, const Deferred& deferred,
                     FileHeader& h, std::string* why) {
  bool found = false;
  // Fewer than 4 bytes left ends the walk, so 1 to 3 trailing bytes are ignored without error.
  while (extraEnd - extra >= 4) {
    const std::uint16_t id = Le16(dir, extra), dataLength = Le16(dir, extra + 2);
    const std::size_t data = extra + 4;
    // Written this way, rather than data + dataLength > extraEnd, so nothing can overflow; data <=
    // extraEnd holds because 4 bytes were there.
    if (dataLength > extraEnd - data) {
      *why = "the extra field of \"" + std::string(h.name) + "\" runs past its end";
      return false;
    }
    // Any later ZIP64 field is skipped like every other field.
    if (id == kZip64ExtraId && !found) {
      found = true;
      if (!TakeZip64Values(dir, data, data + dataLength, deferred, h, why)) return false;
    }
    extra = data + dataLength;
  }
  if (deferred.any() && !found) {
    *why = "the file header of \"" + std::string(h.name) + "\" defers a value to a ZIP64 extra field it does not have";
    return false;
  }
  return true;
}

std::optional<FileHeader> ReadFileHeader(std::string_view dir, std::size_t at, std::string* why) {
  // Callers pass at < dir.size(), so this never wraps. Signature() is read only once left >=
  // kFileHeaderSize, through the short-circuit.
  const std::size_t left = dir.size() - at;
  const CentralHeader header(dir, at);
  if (left < kFileHeaderSize || header.Signature() != kFileHeaderSignature) {
    *why = "no central directory file header at directory byte " + std::to_string(at);
    return std::nullopt;
  }
  FileHeader h;
  h.at = at;
  h.madeBy = header.MadeBy();
  h.flags = header.Flags();
  h.method = header.Method();
  h.crc = header.Crc();
  h.externalAttributes = header.ExternalAttributes();
  // Summed in size_t, so three 16-bit lengths cannot overflow: at most 46 + 3 × 65535.
  h.length = kFileHeaderSize + header.NameLength() + header.ExtraLength() + header.CommentLength();
  if (h.length > left) {
    *why = "the central directory file header at directory byte " + std::to_string(at) + " runs past its end";
    return std::nullopt;
  }
  h.name = dir.substr(at + kFileHeaderSize, header.NameLength());
  h.compressedSize = header.CompressedSize();
  h.size = header.Size();
  h.localOffset = header.LocalHeaderOffset();
  // The default location is the 32-bit field, relative to the directory's start.
  h.offsetField = at + CentralHeader::kLocalHeaderOffsetAt;

  const Deferred deferred{header.Size() == kNo32, header.CompressedSize() == kNo32,
                          header.LocalHeaderOffset() == kNo32, header.DiskStart() == kNo16};
  const std::size_t extra = at + kFileHeaderSize + header.NameLength();
  if (!ReadExtraFields(dir, extra, extra + header.ExtraLength(), deferred, h, why)) return std::nullopt;
  // A deferred disk number has already been checked inside TakeZip64Values.
  if (!deferred.disk && header.DiskStart() != 0) {
    *why = "\"" + std::string(h.name) + "\" lies on another disk: split archives are not read";
    return std::nullopt;
  }
  return h;
}

}  // namespace

std::optional<std::vector<FileHeader>> ReadFileHeaders(std::string_view dir, std::string* why) {
  std::vector<FileHeader> headers;
  // Headers must follow each other with no gap. Trailing bytes that are not a header fail the
  // parse, while an empty directory gives an empty vector, not nullopt.
  for (std::size_t at = 0; at < dir.size();) {
    auto header = ReadFileHeader(dir, at, why);
    if (!header) return std::nullopt;
    at += header->length;
    headers.push_back(*header);
  }
  return headers;
}

}  // namespace korvanta::platform::zip_records
