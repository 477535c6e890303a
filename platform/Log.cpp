/*
 * Holds two process-wide sinks, one for diagnostics and one for trace, each a function-local
 * static built on first use; installing replaces a sink, and Log and Trace both pass the message
 * through Deliver.
 */
#include "Log.h"

namespace korvanta::platform {
namespace {
LogSink& Sink() {
  static LogSink sink;
  return sink;
}
LogSink& TraceSink() {
  static LogSink sink;
  return sink;
}
void Deliver(const LogSink& sink, std::string_view category, std::string_view message) {
  // An empty sink drops the message.
  if (!sink) return;
  try {
    sink(category, message);
  } catch (...) {
    // A diagnostic must never change the outcome of what it describes.
  }
}
}  // namespace

void InstallLogSink(LogSink sink) { Sink() = std::move(sink); }

bool LogEnabled() { return static_cast<bool>(Sink()); }

void Log(std::string_view category, std::string_view message) { Deliver(Sink(), category, message); }

void InstallTraceSink(LogSink sink) { TraceSink() = std::move(sink); }

bool TraceEnabled() { return static_cast<bool>(TraceSink()); }

void Trace(std::string_view category, std::string_view message) { Deliver(TraceSink(), category, message); }

}  // namespace korvanta::platform
