// What the Updater, as its window is built, expects of a release: the META tag names it reads, the
// one archive name it extracts, the file it reads the installed version from and the largest
// archive it can fetch. The tool writes and checks against these alone, so a page it accepts is a
// page the Updater reads.
#pragma once

#include <cstdint>
#include <limits>
#include <string_view>

class TmxTagInfo;

namespace korvanta::publish {

// The tag names of the Updater's window (its stored TagInfo values).
struct TagNames {
  std::string_view productName, clientFileName, version, author, email, download, redirection, runParameters,
      signature;
};
inline constexpr TagNames kUpdaterTags{
    .productName = "mxProductName",
    .clientFileName = "mxClientSideName",
    .version = "mxVersion",
    .author = "mxAuthor",
    .email = "mxEmail",
    .download = "mxDownload",
    .redirection = "mxRedirection",
    .runParameters = "mxRunParameters",
    .signature = "mxSignature",
};

// The window opens this name after every download, whatever name the page gave the file.
inline constexpr std::string_view kUpdateArchive = "Update.zip";
// The first line of this file is the installed version the Updater compares.
inline constexpr std::string_view kVersionFile = "version.txt";
// The transfer reads the Content-Length as a signed 32-bit number: a larger archive never arrives.
inline constexpr std::uintmax_t kLargestFetchableArchive = std::numeric_limits<std::int32_t>::max();

// Sets every tag name of `tags` to the Updater's.
void UseUpdaterTags(TmxTagInfo& tags);

}  // namespace korvanta::publish
