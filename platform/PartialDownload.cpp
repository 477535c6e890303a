#include "PartialDownload.h"

#include "FileSystem.h"
#include "FileWriter.h"
#include "Text.h"

#include <cerrno>
#include <chrono>
#include <system_error>

namespace korvanta::platform {
namespace {

constexpr std::string_view kMagic = "korvanta partial download 1";
constexpr std::string_view kRecordSuffix = ".korvanta-partial-record";
// A record is a few short lines; anything larger is not one.
constexpr std::size_t kMaxRecord = 8192;
constexpr unsigned kRecordMode = 0644;


// The record's fields and the name it is the record of, when the text is a whole record.
std::optional<std::pair<std::string, PartialRecord>> Parse(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // a record always ends with a line break
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  constexpr std::string_view kKeys[] = {"name ", "url ", "validator ", "size ", "saved "};
  if (lines.size() != 1 + std::size(kKeys) || lines[0] != kMagic) return std::nullopt;
  std::string_view values[std::size(kKeys)];
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    if (!lines[i + 1].starts_with(kKeys[i])) return std::nullopt;
    values[i] = lines[i + 1].substr(kKeys[i].size());
  }
  const auto size = ParseSignedDigits(values[3]), saved = ParseSignedDigits(values[4]);
  if (values[0].empty() || !size || *size < 0 || !saved) return std::nullopt;
  return std::pair{std::string(values[0]),
                   PartialRecord{std::string(values[1]), std::string(values[2]), *size, *saved}};
}

// A record outlives its file only when a kill fell between their removals (the file goes first, so
// that a large partial file is never left without the record that proves it ours); it then
// describes nothing and goes too.
bool PartialFileExists(NativeFolder folder, const std::string& name) {
  return NameTaken(folder, PartialFileName(name).c_str());
}

bool OneLine(std::string_view text) { return text.find_first_of("\r\n") == std::string_view::npos; }

}  // namespace

std::int64_t SecondsSinceEpoch() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string PartialFileName(const std::string& name) {
  std::string partial(1, '.');  // appended piece by piece: GCC 12 warns falsely on "." + std::string
  partial.append(name, 0, kNameRoomInTemporaryNames);
  partial += ".korvanta-partial";
  return partial;
}

std::string PartialRecordName(const std::string& name) {
  return PartialFileName(name) + "-record";  // ends in kRecordSuffix
}

std::optional<PartialRecord> ReadPartialRecord(NativeFolder folder, const std::string& name) {
  const std::optional<std::string> text = ReadSmallRegularFile(folder, PartialRecordName(name).c_str(), kMaxRecord);
  if (!text) return std::nullopt;
  auto parsed = Parse(*text);
  if (!parsed || parsed->first != name) return std::nullopt;
  return std::move(parsed->second);
}

void WritePartialRecord(NativeFolder folder, const std::string& name, const PartialRecord& record) {
  if (!OneLine(name) || !OneLine(record.url) || !OneLine(record.validator))
    throw std::system_error(EINVAL, std::generic_category(), "a partial download's record takes no line breaks");
  const std::string text = std::string(kMagic) + "\nname " + name + "\nurl " + record.url + "\nvalidator " +
                           record.validator + "\nsize " + std::to_string(record.size) + "\nsaved " +
                           std::to_string(record.savedAt) + "\n";
  const std::string final = PartialRecordName(name), beside = final + ".new";
  if (!ReplaceSmallFile(folder, final.c_str(), beside.c_str(), text, {.mode = kRecordMode}))
    throw std::system_error(errno, std::generic_category(), "cannot write " + final);
}

void RemovePartialDownload(NativeFolder folder, const std::string& name) noexcept {
  try {
    RemoveName(folder, PartialFileName(name).c_str());
    RemoveName(folder, PartialRecordName(name).c_str());
  } catch (...) {
    // Only the names can fail to be made (out of memory); nothing is removed then.
  }
}

std::vector<std::string> RemoveStalePartialDownloads(NativeFolder folder, std::string_view url, std::int64_t now,
                                                     std::int64_t maxAgeSeconds) {
  std::vector<std::string> removed;
  std::vector<std::string> candidates = NamesIn(folder);
  std::erase_if(candidates, [](const std::string& entryName) { return !entryName.ends_with(kRecordSuffix); });
  for (const std::string& candidate : candidates) {
    const std::optional<std::string> text = ReadSmallRegularFile(folder, candidate.c_str(), kMaxRecord);
    const auto parsed = text ? Parse(*text) : std::nullopt;
    // The record must be the one its own name says it is, or it proves nothing.
    if (!parsed || PartialRecordName(parsed->first) != candidate) continue;
    const PartialRecord& record = parsed->second;
    if (record.url == url && now - record.savedAt <= maxAgeSeconds && PartialFileExists(folder, parsed->first))
      continue;
    RemovePartialDownload(folder, parsed->first);
    removed.push_back(parsed->first);
  }
  return removed;
}

}  // namespace korvanta::platform
