// The Windows build has no incremental download yet: comparing the installed files with a manifest
// needs the hash cache, the manifest reader and the install journal's check, none of which run on
// Windows so far. Every update is fetched whole, as when the page names no manifest.
#include "mxWebUpdate.h"

#include "Log.h"

TmxWebUpdate::TIncrementalOutcome TmxWebUpdate::DownloadIncrementally() {
  korvanta::platform::Log(korvanta::platform::log::kIncremental,
                          "downloading the whole update file: no incremental download on Windows");
  return TIncrementalOutcome::Fallback;
}
