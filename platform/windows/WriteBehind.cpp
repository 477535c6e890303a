// Write-behind on Windows: nothing is started early. Windows has no call that starts the write-back
// of a range without waiting for it; its cache manager writes dirty data out lazily on its own, and
// the installation's SyncFs flushes each staged file in turn (FileOps.cpp).
#include "WriteBehind.h"

namespace korvanta::platform {

WriteBehind::~WriteBehind() = default;

void WriteBehind::Written(int, off_t, off_t) {}

void WriteBehind::Closing(int) {}

bool WriteBehind::WaitOldest() { return false; }

}  // namespace korvanta::platform
