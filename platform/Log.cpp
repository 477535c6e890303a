#include "Log.h"

namespace korvanta::platform {
namespace {
LogSink& Sink() {
  static LogSink sink;
  return sink;
}
}  // namespace

void InstallLogSink(LogSink sink) { Sink() = std::move(sink); }

bool LogEnabled() { return static_cast<bool>(Sink()); }

void Log(std::string_view category, std::string_view message) {
  LogSink& sink = Sink();
  if (!sink) return;
  try {
    sink(category, message);
  } catch (...) {
    // A diagnostic must never change the outcome of what it describes.
  }
}

}  // namespace korvanta::platform
