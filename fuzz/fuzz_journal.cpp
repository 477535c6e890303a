// The install journal's reader: the bytes a killed or hostile run may leave in the private folder,
// read at every start before anything else. Whatever they are, the reader refuses them or gives a
// journal that reads back to itself, and every record it keeps names only the installation's own
// files (asserted by the reader). A staging journal cut anywhere, as a kill cuts its appends, is
// never taken for a damaged one.
#include "FuzzCheck.h"
#include "Install.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace korvanta::platform;

namespace {

// Enough to cut through every kind of record; longer journals are cut at a stride.
constexpr std::size_t kEveryCutUpTo = 1024;

bool IsStaging(std::string_view journal) { return journal.find(std::string_view("\0staging\0", 9)) != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const JournalReading reading = ReadInstallJournal(bytes);
  if (!reading.damage.empty() || reading.rewritten.empty()) return 0;

  const JournalReading again = ReadInstallJournal(reading.rewritten);
  FUZZ_CHECK(again.damage.empty());
  FUZZ_CHECK(again.rewritten == reading.rewritten);

  const std::string& whole = reading.rewritten;
  if (!IsStaging(whole.substr(0, std::min<std::size_t>(whole.size(), 32)))) return 0;
  const std::size_t stride = whole.size() <= kEveryCutUpTo ? 1 : whole.size() / kEveryCutUpTo;
  for (std::size_t cut = 0; cut < whole.size(); cut += stride)
    FUZZ_CHECK(ReadInstallJournal(std::string_view(whole).substr(0, cut)).damage.empty());
  return 0;
}
