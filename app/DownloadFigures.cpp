#include "DownloadFigures.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace korvanta::updater {

namespace {

constexpr double kKiB = 1024.0;
constexpr double kMiB = kKiB * 1024.0;
constexpr double kGiB = kMiB * 1024.0;

struct Unit {
  double size;
  const char* name;
  int decimals;
};

// One unit for both numbers, chosen by the larger, so "0.5 of 3.00 GB" never reads "512 MB of 3 GB".
Unit UnitFor(double bytes) {
  if (bytes >= kGiB) return {kGiB, "GB", 2};
  if (bytes >= kMiB) return {kMiB, "MB", 1};
  return {kKiB, "KB", 0};
}

// Fixed decimals with a full stop whatever the process's locale (the toolkit sets the user's).
std::string Number(double value, int decimals) {
  std::array<char, 32> text{};
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, decimals);
  return std::string(text.data(), result.ptr);
}

std::string Amount(double bytes, const Unit& unit) { return Number(bytes / unit.size, unit.decimals); }

std::string Rate(double bytesPerSecond) {
  const Unit unit = bytesPerSecond >= kMiB ? Unit{kMiB, "MB/s", 1} : Unit{kKiB, "KB/s", 0};
  return Amount(bytesPerSecond, unit) + " " + unit.name;
}

}  // namespace

void TDownloadFigures::Start() { *this = TDownloadFigures(); }

std::optional<std::string> TDownloadFigures::Update(std::uint64_t done, std::optional<std::uint64_t> total,
                                                    TimePoint now) {
  Measure(done, now);
  const bool complete = total && done >= *total;
  if (FShownAt && now - *FShownAt < kRefreshInterval && !complete) return std::nullopt;
  FShownAt = now;
  return Format(done, total, FRate);
}

void TDownloadFigures::Measure(std::uint64_t done, TimePoint now) {
  // The first report, or a download started over (Downloaded back to 0): a new base, the rate kept.
  if (!FSampleTime || done < FSampleBytes) {
    FSampleTime = now;
    FSampleBytes = done;
    return;
  }
  const auto elapsed = now - *FSampleTime;
  if (elapsed < kSampleInterval) return;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const double latest = static_cast<double>(done - FSampleBytes) / seconds;
  FRate = FRate ? *FRate + kSmoothing * (latest - *FRate) : latest;
  FSampleTime = now;
  FSampleBytes = done;
}

std::string TDownloadFigures::Format(std::uint64_t done, std::optional<std::uint64_t> total,
                                     std::optional<double> bytesPerSecond) {
  const auto doneBytes = static_cast<double>(done);
  std::string text;
  if (total) {
    const auto totalBytes = static_cast<double>(*total);
    const Unit unit = UnitFor(std::max(doneBytes, totalBytes));
    text = Amount(doneBytes, unit) + " of " + Amount(totalBytes, unit) + " " + unit.name;
  } else {
    const Unit unit = UnitFor(doneBytes);
    text = Amount(doneBytes, unit) + " " + unit.name;
  }
  if (bytesPerSecond) text += ", " + Rate(*bytesPerSecond);
  return text;
}

}  // namespace korvanta::updater
