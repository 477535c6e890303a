// The status texts the Updater's window shows, for the window and for the publisher's `check`,
// which tells a publisher what a player would read.
#pragma once

#include <string_view>

namespace korvanta::updater {

inline constexpr std::string_view kStatusWaiting = "Waiting...";
inline constexpr std::string_view kStatusChecking = "Checking for an update";
inline constexpr std::string_view kStatusCannotDownload = "Cannot download data from the web!";
inline constexpr std::string_view kStatusNoUpdate = "There is no update available!";
// "%1" stands for the downloaded file's name.
inline constexpr std::string_view kStatusDownloading = "Downloading file %1";
inline constexpr std::string_view kStatusUpdateDone = "Update done, starting Korvanta Client";

}  // namespace korvanta::updater
