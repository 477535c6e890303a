// The central directory of a small archive made of chosen records of a larger one.
#include "Manifest.h"

#include "Log.h"
#include "ZipRecords.h"

#include <limits>
#include <map>
#include <set>

namespace korvanta::platform {

using namespace zip_records;

// General purpose bit 3: the sizes and CRC follow the data rather than stand in the local header.
constexpr std::uint16_t kDataDescriptorFlag = 0x0008;

namespace {

// Logs the reason and hands it to the caller through `why` when one is given, so that every
// refusal in this file can be a single `return Refuse(...)`.
std::optional<std::string> Refuse(std::string* why, std::string reason) {
  Log(log::kDownload, "cannot rebuild the central directory: " + reason);
  if (why) *why = std::move(reason);
  return std::nullopt;
}

// The file header at the record of manifest entry `index`, checked against the entry.
const FileHeader* HeaderOf(const std::vector<FileHeader>& headers,
                           const std::multimap<std::uint64_t, std::size_t>& byOffset, const Manifest& manifest,
                           std::size_t index, std::string& reason) {
  if (index >= manifest.entries.size()) {
    reason = "entry " + std::to_string(index) + " is not in the manifest";
    return nullptr;
  }
  const ManifestEntry& e = manifest.entries[index];
  const std::string quoted = "\"" + e.path + "\"";
  // Headers are found by their local offset, not their name: a count of 0 means the manifest's
  // offset matches no header, and a count of 2 or more means several headers claim one record, and
  // no one of them is picked.
  if (byOffset.count(e.record.offset) != 1) {
    reason = "the central directory holds " + std::to_string(byOffset.count(e.record.offset)) +
             " file headers at the record offset of " + quoted + ", not one";
    return nullptr;
  }
  const FileHeader& h = headers[byOffset.find(e.record.offset)->second];
  // The header found by offset must also carry the manifest's path and compression method;
  // otherwise the manifest and the directory describe different records.
  if (h.name != e.path) reason = "the file header at the record of " + quoted + " names another entry";
  else if (h.method != e.method) reason = "the file header of " + quoted + " has another compression method";
  else return &h;
  return nullptr;
}

// A stored copy of a header's entry fits the 32-bit fields, which its header must use.
bool StorableWithout64(const FileHeader& h, std::string_view directory, const ManifestEntry& e) {
  const CentralHeader view(directory, h.at);
  // A stored copy puts e.size into both 32-bit size fields. A header whose size fields hold kNo32
  // keeps its sizes in a ZIP64 extra field, which those 32-bit patches would not reach.
  return e.size < kNo32 && view.CompressedSize() != kNo32 && view.Size() != kNo32;
}

}  // namespace

std::optional<std::string> RebuiltDirectory(std::string_view directory, const Manifest& manifest,
                                            const std::vector<std::size_t>& chosen, std::string* why) {
  std::vector<RebuiltEntry> layout;
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    // Strictly ascending keeps the records in the source archive's order and rules out duplicates.
    // For example, {3, 3} is refused at k = 1.
    if (k > 0 && chosen[k] <= chosen[k - 1]) return Refuse(why, "the chosen entries are not in ascending order");
    if (chosen[k] >= manifest.entries.size())
      return Refuse(why, "entry " + std::to_string(chosen[k]) + " is not in the manifest");
    // Each chosen record is copied unchanged, so its length in the new archive is the manifest's
    // record length and it is not marked stored.
    layout.push_back({chosen[k], manifest.entries[chosen[k]].record.length, false});
  }
  return RebuiltDirectoryOf(directory, manifest, layout, why);
}

std::optional<std::string> StoredLocalHeader(std::string_view directory, const Manifest& manifest, std::size_t index,
                                             std::string* why) {
  // The size limit is checked before any parsing, as it is in each entry point here.
  if (directory.size() > kMaxDirectoryBytes)
    return Refuse(why, "the central directory is larger than " + std::to_string(kMaxDirectoryBytes) + " bytes");
  std::string reason;
  const auto headers = ReadFileHeaders(directory, &reason);
  if (!headers) return Refuse(why, reason);
  std::multimap<std::uint64_t, std::size_t> byOffset;
  for (std::size_t i = 0; i < headers->size(); ++i) byOffset.emplace((*headers)[i].localOffset, i);
  const FileHeader* h = HeaderOf(*headers, byOffset, manifest, index, reason);
  if (!h) return Refuse(why, reason);
  const ManifestEntry& e = manifest.entries[index];
  if (!StorableWithout64(*h, directory, e))
    return Refuse(why, "the entry \"" + e.path + "\" would need ZIP64 fields when stored");
  // The fixed local fields are taken from the central header. Version needed, time and date sit at
  // central offsets 6, 12 and 14 and go to local offsets 4, 10 and 12.
  std::string local(kLocalHeaderSize, '\0');
  Put32(local, 0, kLocalHeaderSignature);
  Put16(local, 4, Le16(directory, h->at + 6));                                  // version needed
  // Stored data is written with its sizes known up front and no data descriptor after it, so bit 3
  // is cleared.
  Put16(local, 6, static_cast<std::uint16_t>(h->flags & ~kDataDescriptorFlag));  // sizes are here
  Put16(local, 8, 0);                                                           // stored
  Put16(local, 10, Le16(directory, h->at + 12));                                // time
  Put16(local, 12, Le16(directory, h->at + 14));                                // date
  Put32(local, 14, h->crc);
  // Method 0 means no compression, so the compressed and uncompressed sizes are both e.size.
  Put32(local, 18, static_cast<std::uint32_t>(e.size));
  Put32(local, 22, static_cast<std::uint32_t>(e.size));
  Put16(local, 26, static_cast<std::uint16_t>(h->name.size()));
  // No extra field is written, so the name follows the 30-byte fixed part directly.
  Put16(local, 28, 0);
  local += h->name;
  return local;
}

std::optional<CentralFacts> CentralFactsOf(std::string_view directory, const Manifest& manifest, std::size_t index,
                                           std::string* why) {
  std::string reason;
  const auto refused = [&](std::string text) -> std::optional<CentralFacts> {
    Refuse(why, std::move(text));
    return std::nullopt;
  };
  if (directory.size() > kMaxDirectoryBytes)
    return refused("the central directory is larger than " + std::to_string(kMaxDirectoryBytes) + " bytes");
  const auto headers = ReadFileHeaders(directory, &reason);
  if (!headers) return refused(reason);
  std::multimap<std::uint64_t, std::size_t> byOffset;
  for (std::size_t i = 0; i < headers->size(); ++i) byOffset.emplace((*headers)[i].localOffset, i);
  const FileHeader* h = HeaderOf(*headers, byOffset, manifest, index, reason);
  if (!h) return refused(reason);
  // Only the creator version and the external attributes are needed from the header, after the
  // same checks as the other entry points.
  return CentralFacts{h->madeBy, h->externalAttributes};
}

std::optional<std::string> RebuiltDirectoryOf(std::string_view directory, const Manifest& manifest,
                                              const std::vector<RebuiltEntry>& layout, std::string* why) {
  if (directory.size() > kMaxDirectoryBytes)
    return Refuse(why, "the central directory is larger than " + std::to_string(kMaxDirectoryBytes) + " bytes");
  std::string reason;
  const auto headers = ReadFileHeaders(directory, &reason);
  if (!headers) return Refuse(why, reason);
  std::multimap<std::uint64_t, std::size_t> byOffset;
  for (std::size_t i = 0; i < headers->size(); ++i) byOffset.emplace((*headers)[i].localOffset, i);

  std::string out;
  std::set<std::size_t> seen;
  // For example, records of lengths 100 and 250 get local offsets 0 and 100, and the directory
  // begins at 350.
  std::uint64_t offset = 0;  // where the next record lies in the new archive
  for (const RebuiltEntry& item : layout) {
    if (!seen.insert(item.index).second)
      return Refuse(why, "entry " + std::to_string(item.index) + " is laid out twice");
    const FileHeader* h = HeaderOf(*headers, byOffset, manifest, item.index, reason);
    if (!h) return Refuse(why, reason);
    const ManifestEntry& e = manifest.entries[item.index];
    const std::string quoted = "\"" + e.path + "\"";

    // The copy keeps the header's extra field and comment byte for byte. Only the fields patched
    // below change.
    std::string copy(directory.substr(h->at, h->length));
    if (item.stored) {
      if (!StorableWithout64(*h, directory, e))
        return Refuse(why, "the entry " + quoted + " would need ZIP64 fields when stored");
      // At central offsets 8, 10 and 20 are the flags, the method (0, stored) and the compressed
      // size. The uncompressed size at 24 is left as it was.
      Put16(copy, 8, static_cast<std::uint16_t>(h->flags & ~kDataDescriptorFlag));
      Put16(copy, 10, 0);
      Put32(copy, 20, static_cast<std::uint32_t>(e.size));
    }
    // This is the position of the local-offset field within the copied header, whether it sits in
    // the fixed part or in a ZIP64 extra field.
    const std::size_t field = h->offsetField - h->at;
    if (h->offsetIs64) {
      Put64(copy, field, offset);
    } else if (offset >= kNo32) {
      return Refuse(why, "the record of " + quoted + " would lie beyond 4 GiB and its header has no ZIP64 field");
    } else {
      Put32(copy, field, static_cast<std::uint32_t>(offset));
    }
    out += copy;
    // The check runs before the addition, so `offset` can never wrap.
    if (item.length > std::numeric_limits<std::uint64_t>::max() - offset)
      return Refuse(why, "the chosen records add up to more than 64 bits count");
    offset += item.length;
  }
  // Without ZIP64 end records, the 16-bit entry counts must stay below kNo16.
  if (layout.size() >= kNo16) return Refuse(why, "more entries than an end record without ZIP64 counts");
  if (out.size() >= kNo32 || offset >= kNo32)
    return Refuse(why, "the new central directory would lie beyond 4 GiB, which needs ZIP64 end records");

  // The archive has one disk, so the entry count on this disk and the total count are the same
  // number.
  std::string end(kEndSize, '\0');
  Put32(end, 0, kEndSignature);
  Put16(end, EndRecord::kEntriesOnDiskAt, static_cast<std::uint16_t>(layout.size()));
  Put16(end, EndRecord::kEntriesAt, static_cast<std::uint16_t>(layout.size()));
  Put32(end, EndRecord::kDirectorySizeAt, static_cast<std::uint32_t>(out.size()));
  // The directory follows the last record directly, so its offset is the sum of all record
  // lengths.
  Put32(end, EndRecord::kDirectoryOffsetAt, static_cast<std::uint32_t>(offset));
  return out + end;
}

}  // namespace korvanta::platform
