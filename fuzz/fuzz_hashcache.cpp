// The hash cache's reader: a file in the private folder that any earlier run, or anyone, may have
// left. Arbitrary bytes are read as a cache; then, the bytes' lines taken as paths with stamps and
// digests of their own, what the cache remembers is written and read back, and every entry that
// Save keeps is found again with its digest.
#include "FuzzCheck.h"
#include "HashCache.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>

using namespace korvanta::platform;

namespace {

// A stamp from the line's first bytes, so extreme and negative times come up.
FileStamp StampFrom(std::string_view line, std::size_t index) {
  std::int64_t times[2] = {};
  std::memcpy(times, line.data(), std::min(line.size(), sizeof times));
  return FileStamp{line.size(), times[0], times[1], index};
}

std::string DigestFrom(std::size_t index) {
  static const char kHex[] = "0123456789abcdef";
  std::string digest(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = kHex[(index >> (i % 16)) & 15];
  return digest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const HashCache read = HashCache::FromText(bytes);
  (void)read.Find(bytes.substr(0, bytes.find(' ')), FileStamp{});

  // Hashing began at the clock's far end: only stamps within the settle window of it are left out.
  constexpr std::int64_t kBegan = std::numeric_limits<std::int64_t>::max();
  HashCache written;
  std::map<std::string, std::pair<FileStamp, std::string>> kept;  // the last remembered per path
  std::size_t index = 0;
  for (std::string_view rest = bytes; !rest.empty(); ++index) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const FileStamp stamp = StampFrom(line, index);
    written.Remember(line, stamp, DigestFrom(index));
    if (line.empty() || line.find('\r') != std::string_view::npos) continue;  // not storable
    if (std::max(stamp.modifiedNs, stamp.changedNs) > kBegan - kHashCacheSettleNs) {
      kept.erase(std::string(line));  // remembered afresh, not yet settled: not saved
      continue;
    }
    kept.insert_or_assign(std::string(line), std::make_pair(stamp, DigestFrom(index)));
  }
  const HashCache back = HashCache::FromText(written.ToText(kBegan));
  for (const auto& [path, entry] : kept) FUZZ_CHECK(back.Find(path, entry.first) == entry.second);
  return 0;
}
