// The central directory of a small archive made of chosen records of a larger one.
#include "Manifest.h"

#include "Log.h"
#include "ZipRecords.h"

#include <limits>
#include <map>

namespace korvanta::platform {

using namespace zip_records;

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
  Put16(end, EndRecord::kEntriesOnDiskAt, static_cast<std::uint16_t>(chosen.size()));
  Put16(end, EndRecord::kEntriesAt, static_cast<std::uint16_t>(chosen.size()));
  Put32(end, EndRecord::kDirectorySizeAt, static_cast<std::uint32_t>(out.size()));
  Put32(end, EndRecord::kDirectoryOffsetAt, static_cast<std::uint32_t>(offset));
  return out + end;
}

}  // namespace korvanta::platform
