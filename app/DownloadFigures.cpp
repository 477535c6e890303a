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
};

// The next unit from 1000 of the last, so no number needs four figures. Both numbers of a line
// take the larger's unit, so "0.50 of 3.00 GB" never reads "512 MB of 3.00 GB".
Unit UnitFor(double bytes, const char* const names[3]) {
  if (bytes >= 1000 * kMiB) return {kGiB, names[2]};
  if (bytes >= 1000 * kKiB) return {kMiB, names[1]};
  return {kKiB, names[0]};
}
constexpr const char* kSizeUnits[3] = {"KB", "MB", "GB"};
constexpr const char* kRateUnits[3] = {"KB/s", "MB/s", "GB/s"};

// Fixed decimals with a full stop whatever the process's locale (the toolkit sets the user's).
std::string Number(double value, int decimals) {
  std::array<char, 32> text{};
  const auto result = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed, decimals);
  return std::string(text.data(), result.ptr);
}

// Three figures at most ("5.12", "51.2", "512"; kilobytes whole), so the longest line still fits
// the bar beside the status text.
int DecimalsFor(double value, const Unit& unit) {
  if (unit.size == kKiB || value >= 100) return 0;
  return value >= 10 || unit.size == kMiB ? 1 : 2;
}

std::string Amount(double bytes, const Unit& unit, int decimals) { return Number(bytes / unit.size, decimals); }

std::string Rate(double bytesPerSecond) {
  const Unit unit = UnitFor(bytesPerSecond, kRateUnits);
  return Amount(bytesPerSecond, unit, DecimalsFor(bytesPerSecond / unit.size, unit)) + " " + unit.name;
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
  // Both numbers with the total's decimals, so they read alike as the one grows to the other.
  const double shown = static_cast<double>(total ? std::max(done, *total) : done);
  const Unit unit = UnitFor(shown, kSizeUnits);
  const int decimals = DecimalsFor(static_cast<double>(total ? *total : done) / unit.size, unit);
  const auto amount = [&](std::uint64_t bytes) { return Amount(static_cast<double>(bytes), unit, decimals); };
  std::string text = total ? amount(done) + " of " + amount(*total) : amount(done);
  text += std::string(" ") + unit.name;
  if (bytesPerSecond) text += ", " + Rate(*bytesPerSecond);
  return text;
}

}  // namespace korvanta::updater
