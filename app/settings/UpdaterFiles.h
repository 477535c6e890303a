// The file names the Updater works with in its installation folder, for the window and the
// publisher's tool alike.
#pragma once

#include <string_view>

namespace korvanta::updater {

// The window extracts this name after every download, whatever name the page gave the file.
inline constexpr std::string_view kUpdateArchive = "Update.zip";
// The manifest the publisher writes beside the archive, for incremental updates.
inline constexpr std::string_view kUpdateManifest = "Update.zip.manifest";
// The first line of this file is the installed version.
inline constexpr std::string_view kVersionFile = "version.txt";
// The client the window ends before the download and starts after the installation.
inline constexpr std::string_view kClientExecutable = "Korvanta.exe";

}  // namespace korvanta::updater
