/*
 * Reads and writes the hash cache as text: a fixed first line, then one line per file giving size,
 * modification and change times, inode, digest and path, each field ended by one blank so that the
 * path, coming last, may hold blanks. Load opens the private folder and passes its bytes to
 * FromText, which drops the whole cache on any flaw. Find and Remember share the one map. Save
 * makes the folder and hands ToText's output to ReplaceSmallFile with a temporary name.
 */
#include "HashCache.h"

#include "Assert.h"
#include "FileSystem.h"
#include "Install.h"
#include "Signing.h"
#include "Text.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

namespace korvanta::platform {
namespace {

constexpr std::string_view kFirstLine = "korvanta-hash-cache 1";
constexpr char kTemporaryName[] = "hash-cache.new";
constexpr unsigned kCacheMode = 0600;

// The next blank-ended field of the line, consumed; none when the line has no blank left.
std::optional<std::string_view> Field(std::string_view& line) {
  // Only a blank ends a field, so the path, which has none after it, is never taken by Field.
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  const std::string_view field = line.substr(0, blank);
  line.remove_prefix(blank + 1);
  return field;
}

bool ReadNumber(std::string_view& line, std::uint64_t& value) {
  const auto field = Field(line);
  const auto number = field ? ParseDigits(*field) : std::nullopt;
  if (number) value = *number;
  return number.has_value();
}
bool ReadNumber(std::string_view& line, std::int64_t& value) {
  const auto field = Field(line);
  const auto number = field ? ParseSignedDigits(*field) : std::nullopt;
  if (number) value = *number;
  return number.has_value();
}

// A path the text form holds: one line, and not empty.
bool IsStorablePath(std::string_view path) {
  return !path.empty() && path.find_first_of("\r\n") == std::string_view::npos;
}

}  // namespace

HashCache HashCache::Load(NativeFolder base) {
  const UniqueFolder privateFolder = OpenFolderIn(base, kInstallFolderName);
  if (!privateFolder) return HashCache();
  const std::optional<std::string> text = ReadSmallRegularFile(privateFolder.get(), kHashCacheName, kMaxHashCacheBytes);
  return text ? FromText(*text) : HashCache();
}

HashCache HashCache::FromText(std::string_view rest) {
  HashCache cache;
  bool first = true;
  // Every line, the last included, must end in a newline; an empty text skips the loop and is
  // refused below because no first line was seen.
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return HashCache();  // cut short
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    if (first) {
      if (line != kFirstLine) return HashCache();
      first = false;
      continue;
    }
    // <size> <modified-ns> <changed-ns> <inode> <sha256> <path>
    Entry entry;
    if (!ReadNumber(line, entry.stamp.size) || !ReadNumber(line, entry.stamp.modifiedNs) ||
        !ReadNumber(line, entry.stamp.changedNs) || !ReadNumber(line, entry.stamp.inode))
      return HashCache();
    // After the digest, the rest of the line, blanks included, is the path: "... my file.txt"
    // keeps "my file.txt".
    const std::optional<std::string_view> digest = Field(line);
    if (!digest || !IsSha256Hex(*digest) || !IsStorablePath(line)) return HashCache();
    entry.sha256 = std::string(*digest);
    // A repeated path keeps its later line; loaded entries are not remembered, so they are found
    // but not saved again.
    cache.entries_.insert_or_assign(std::string(line), std::move(entry));
  }
  if (first) return HashCache();
  return cache;
}

std::optional<std::string> HashCache::Find(std::string_view path, const FileStamp& stamp) const {
  const auto found = entries_.find(std::string(path));
  // All four stamp fields must match; a file that kept its size but got a new inode is a miss.
  if (found == entries_.end() || !(found->second.stamp == stamp)) return std::nullopt;
  return found->second.sha256;
}

void HashCache::Remember(std::string_view path, const FileStamp& stamp, std::string sha256) {
  // A path the text form cannot hold is simply hashed again next time.
  if (!IsStorablePath(path) || !IsSha256Hex(sha256)) return;
  // Marks the entry remembered, which is the only way an entry reaches ToText.
  entries_.insert_or_assign(std::string(path), Entry{stamp, std::move(sha256), true});
}

std::string HashCache::ToText(std::int64_t hashingBeganNs) const {
  std::string text(kFirstLine);
  text += '\n';
  // Saturated: a clock near the start of the range must not wrap round and keep everything.
  const std::int64_t settledBefore = hashingBeganNs < std::numeric_limits<std::int64_t>::min() + kHashCacheSettleNs
                                         ? std::numeric_limits<std::int64_t>::min()
                                         : hashingBeganNs - kHashCacheSettleNs;
  for (const auto& [path, entry] : entries_) {
    if (!entry.remembered) continue;
    // With hashing begun at 10 s and a 3 s settle, the cutoff is 7 s; a file changed at 7.5 s is
    // left out.
    if (std::max(entry.stamp.modifiedNs, entry.stamp.changedNs) > settledBefore) continue;
    KORVANTA_ASSERT(IsStorablePath(path) && IsSha256Hex(entry.sha256));  // Remember keeps no other
    text += std::to_string(entry.stamp.size) + ' ' + std::to_string(entry.stamp.modifiedNs) + ' ' +
            std::to_string(entry.stamp.changedNs) + ' ' + std::to_string(entry.stamp.inode) + ' ' + entry.sha256 +
            ' ';
    text += path;
    text += '\n';
  }
  return text;
}

bool HashCache::Save(NativeFolder base, std::int64_t hashingBeganNs) const {
  // A folder already there counts as made, so a repeated Save goes on to open it.
  if (!MakeFolderIn(base, kInstallFolderName, kInstallFolderMode)) return false;
  const UniqueFolder privateFolder = OpenFolderIn(base, kInstallFolderName);
  if (!privateFolder) return false;
  return ReplaceSmallFile(privateFolder.get(), kHashCacheName, kTemporaryName, ToText(hashingBeganNs),
                          {.mode = kCacheMode});
}

}  // namespace korvanta::platform
