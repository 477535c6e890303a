// The check of a live release: one update run of the component itself, set up as the Updater's
// window sets it up, against the real server, with the download going to a temporary folder and
// the archive installed there as the window would install it. Nothing of the caller's is touched,
// no process is ended and nothing is started.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace korvanta::publish {

struct CheckRequest {
  std::string url;        // the information page, as the Updater's build names it
  std::string publicKey;  // base64, as the Updater's build has it; empty: an Updater without a key
  // The player's version.txt. None: a player on a version older than any release (every part 0).
  std::optional<std::string> installedVersion;
  // A player's installation folder (read only): what the component fetches to update it is
  // reported. Its version.txt gives the installed version unless one is named.
  std::optional<std::string> installedFolder = std::nullopt;
};

struct CheckOutcome {
  int exitCode = 1;     // 0 only when a player would install the update as published
  std::string verdict;  // one line: what a player gets, or the status text they see and why
};

// Prints the facts, the pages followed, the archive's entries and the verdict to `out`.
CheckOutcome Check(const CheckRequest& request, std::ostream& out);

}  // namespace korvanta::publish
