// Collects the diagnostics written while it lives, as "category: message" lines.
#pragma once

#include "Log.h"

#include <string>
#include <vector>

namespace korvanta::test {

class LogCapture {
 public:
  LogCapture() {
    platform::InstallLogSink([this](std::string_view category, std::string_view message) {
      lines_.push_back(std::string(category) + ": " + std::string(message));
    });
  }
  ~LogCapture() { platform::InstallLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  // Whether some line holds `text`.
  bool Contains(const std::string& text) const {
    for (const std::string& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Whether some line of `category` holds `fragment`.
  bool Has(std::string_view category, std::string_view fragment) const {
    const std::string prefix = std::string(category) + ": ";
    for (const std::string& line : lines_)
      if (line.starts_with(prefix) && line.find(fragment, prefix.size()) != std::string::npos) return true;
    return false;
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace korvanta::test
