// The manifest reader and the directory rebuilder on arbitrary bytes, both untrusted in an update:
// the manifest comes from the server, and so does the central directory. Whatever the bytes:
// nothing throws; a manifest that is read writes back as exactly the bytes it was read from (the
// form has one spelling); a rebuilt directory is the chosen headers followed by an end record
// that counts them and points behind their records.
#include "FuzzCheck.h"
#include "Manifest.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace korvanta::platform;

namespace {

std::uint64_t Le(std::string_view bytes, std::size_t at, std::size_t count) {
  std::uint64_t value = 0;
  for (std::size_t i = count; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// The records of a three-entry archive; corpus/manifest/directory.bin is its central directory.
Manifest FixedManifest() {
  const std::string digest(64, '0');
  Manifest m;
  m.version = "1.0";
  m.archiveSize = 290;
  m.archiveSha256 = digest;
  m.directory = {118, 150};
  m.directorySha256 = digest;
  m.entries = {{{0, 40}, digest, 5, digest, 0, 0, "a.txt"},
               {{40, 32}, digest, 0, digest, 0, 040755, "b/"},
               {{72, 46}, digest, 120, digest, 8, 0100644, "c.txt"}};
  return m;
}

void CheckRebuilt(std::string_view directory, const Manifest& m, const std::vector<std::size_t>& chosen) {
  std::string why;
  const auto rebuilt = RebuiltDirectory(directory, m, chosen, &why);
  if (!rebuilt) {
    FUZZ_CHECK(!why.empty());
    return;
  }
  FUZZ_CHECK(rebuilt->size() >= 22 && rebuilt->size() - 22 <= directory.size());
  const std::string_view end = std::string_view(*rebuilt).substr(rebuilt->size() - 22);
  FUZZ_CHECK(end.substr(0, 4) == std::string_view("PK\x05\x06", 4));
  FUZZ_CHECK(Le(end, 8, 2) == chosen.size() && Le(end, 10, 2) == chosen.size());
  FUZZ_CHECK(Le(end, 12, 4) == rebuilt->size() - 22);
  std::uint64_t records = 0;
  for (std::size_t i : chosen) records += m.entries[i].record.length;
  FUZZ_CHECK(Le(end, 16, 4) == records);
  // The headers read again: each chosen entry's, in order, each its own once.
  std::size_t at = 0;
  for (std::size_t i : chosen) {
    FUZZ_CHECK(at + 46 <= rebuilt->size() - 22);
    FUZZ_CHECK(Le(*rebuilt, at, 4) == 0x02014b50);
    const std::size_t nameLength = static_cast<std::size_t>(Le(*rebuilt, at + 28, 2));
    FUZZ_CHECK(std::string_view(*rebuilt).substr(at + 46, nameLength) == m.entries[i].path);
    at += 46 + nameLength + static_cast<std::size_t>(Le(*rebuilt, at + 30, 2) + Le(*rebuilt, at + 32, 2));
  }
  FUZZ_CHECK(at == rebuilt->size() - 22);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string why;
  if (const auto parsed = ParseManifest(input, &why)) {
    FUZZ_CHECK(ManifestText(parsed->manifest) == parsed->body);
    FUZZ_CHECK(input.substr(0, parsed->body.size()) == parsed->body);
    FUZZ_CHECK(parsed->signature.empty() == (parsed->body.size() == input.size()));
    ManifestRangeProblem(parsed->manifest);
  } else {
    FUZZ_CHECK(!why.empty());
  }

  static const Manifest fixed = FixedManifest();
  for (const std::vector<std::size_t>& chosen : {std::vector<std::size_t>{0, 1, 2}, {1}, {0, 2}, {}})
    CheckRebuilt(input, fixed, chosen);
  return 0;
}
