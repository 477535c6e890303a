// What the Updater, as its window is built, expects of a release: the META tag names it reads, the
// one archive name it extracts, the file it reads the installed version from and the largest
// archive it can fetch. The tool writes and checks against these alone, so a page it accepts is a
// page the Updater reads.
#pragma once

#include "UpdaterFiles.h"
#include "UpdaterTags.h"

#include <cstdint>
#include <limits>
#include <string_view>

class TmxTagInfo;

namespace korvanta::publish {

// The tag names of the Updater's window (its stored TagInfo values).
struct TagNames {
  std::string_view productName, clientFileName, version, author, email, download, redirection, runParameters,
      signature, manifest;
};
inline constexpr TagNames kUpdaterTags{
    .productName = updater::TagNames::ProductName,
    .clientFileName = updater::TagNames::ClientFileName,
    .version = updater::TagNames::Version,
    .author = updater::TagNames::Author,
    .email = updater::TagNames::Email,
    .download = updater::TagNames::Download,
    .redirection = updater::TagNames::Redirection,
    .runParameters = updater::TagNames::RunParameters,
    .signature = updater::TagNames::Signature,
    .manifest = updater::TagNames::Manifest,
};

using updater::kUpdateArchive;
using updater::kUpdateManifest;
using updater::kVersionFile;
// The transfer reads the Content-Length as a signed 64-bit number: a larger archive never arrives.
inline constexpr std::uintmax_t kLargestFetchableArchive = std::numeric_limits<std::int64_t>::max();

// Sets every tag name of `tags` to the Updater's.
void UseUpdaterTags(TmxTagInfo& tags);

}  // namespace korvanta::publish
