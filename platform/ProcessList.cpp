// The installed process service and the name rule, the same on every platform; the system's own
// service (SystemProcesses) comes from the platform's implementation.
#include "Processes.h"

#include "Text.h"

namespace korvanta::platform {
namespace {

IProcesses* gProcesses = nullptr;  // none installed: the system's

}  // namespace

IProcesses& Processes() { return gProcesses ? *gProcesses : SystemProcesses(); }

void InstallProcesses(IProcesses* processes) { gProcesses = processes; }

bool ProcessNameMatches(std::u16string_view entry, std::u16string_view exeFileName) {
  const std::size_t cut = entry.find_last_of(u"/\\:");
  const std::u16string_view fileName = cut == std::u16string_view::npos ? entry : entry.substr(cut + 1);
  return EqualsIgnoreAsciiCase(fileName, exeFileName) || EqualsIgnoreAsciiCase(entry, exeFileName);
}

}  // namespace korvanta::platform
