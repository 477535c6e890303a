// The figures a player reads beside "Downloading file ..." while the update file arrives: the
// bytes done of the total and the rate, smoothed. No toolkit: any view of the window shows them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace korvanta::updater {

class TDownloadFigures {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // How often the text is worked out again: a transfer reports every 1025 bytes, far more often
  // than a player can read.
  static constexpr std::chrono::milliseconds kRefreshInterval{250};
  // The rate is measured over intervals of this length and smoothed across them, so that it does
  // not jump with each burst of the network.
  static constexpr std::chrono::milliseconds kSampleInterval{500};
  static constexpr double kSmoothing = 0.3;  // the weight of the newest interval

  // A new download: no rate until its first interval has passed.
  void Start();
  // The figures for the bytes received so far (exact 64-bit counts, of a total when one is known),
  // when they are due again; nothing between two refreshes.
  std::optional<std::string> Update(std::uint64_t done, std::optional<std::uint64_t> total, TimePoint now);
  std::optional<double> BytesPerSecond() const { return FRate; }

  // "12.4 of 80.0 MB, 5.1 MB/s"; the bytes alone without a total; no rate without one.
  static std::string Format(std::uint64_t done, std::optional<std::uint64_t> total,
                            std::optional<double> bytesPerSecond);

 private:
  void Measure(std::uint64_t done, TimePoint now);

  std::optional<TimePoint> FSampleTime;
  std::uint64_t FSampleBytes = 0;
  std::optional<double> FRate;
  std::optional<TimePoint> FShownAt;
};

}  // namespace korvanta::updater
