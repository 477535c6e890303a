// Diagnostics that say why a run failed. Off by default: nothing is written unless the host
// installs a sink (the Updater maps each category onto a Qt logging category, so
// QT_LOGGING_RULES="korvanta.*=true" shows them on standard error). The core never depends on Qt.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace korvanta::platform {

// One name per concern; the Updater's Qt categories carry the same names.
namespace log {
inline constexpr std::string_view kHttp = "korvanta.http";            // transfers and their failures
inline constexpr std::string_view kInfo = "korvanta.info";            // the chain of information pages
inline constexpr std::string_view kDownload = "korvanta.download";    // the update file's path and fate
inline constexpr std::string_view kSignature = "korvanta.signature";  // refused signatures and why
inline constexpr std::string_view kExtract = "korvanta.extract";      // archive entries refused or failed
inline constexpr std::string_view kInstall = "korvanta.install";      // staging, commit and recovery
inline constexpr std::string_view kIncremental = "korvanta.incremental";  // why an update is fetched whole
inline constexpr std::string_view kChunks = "korvanta.chunks";  // the chunk path of large entries and its fallbacks
inline constexpr std::string_view kUi = "korvanta.ui";                // error boxes shown, on screen, closed
}  // namespace log

using LogSink = std::function<void(std::string_view category, std::string_view message)>;

// Installs the sink every message goes to; an empty sink turns logging off again.
void InstallLogSink(LogSink sink);
// True when a sink is installed: callers may skip building a costly message otherwise.
bool LogEnabled();
// Hands the message to the sink, if any. Never throws.
void Log(std::string_view category, std::string_view message);

// Step-by-step detail beside the diagnostics (a transfer's every change of state), with its own
// sink so that hosts and tests that collect the diagnostics do not get it unasked. The Updater
// shows it as debug messages of the same Qt categories.
void InstallTraceSink(LogSink sink);
bool TraceEnabled();
void Trace(std::string_view category, std::string_view message);

}  // namespace korvanta::platform
