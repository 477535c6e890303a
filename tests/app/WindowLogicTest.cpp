// What the window decides without a toolkit: what Exit does at each stage of a run, and the
// download's figures on a clock the test moves.
#include "DownloadFigures.h"
#include "RunExit.h"

#include <gtest/gtest.h>

namespace korvanta::updater {
namespace {

using Effect = TRunExit::Effect;
using Stage = TRunExit::Stage;

TEST(RunExit, EachStageDecidesWhatExitDoesAndWhatTheRunMayStillDo) {
  const struct {
    const char* why;
    void (*arrange)(TRunExit&);
    Effect effect;
    bool endsWithTheRun;  // also: nothing more is installed, started or ended
  } cases[] = {
      {"no run", [](TRunExit&) {}, Effect::Close, false},
      {"the page or the download", [](TRunExit& r) { r.RunStarted(); }, Effect::AbortRun, true},
      {"the install",
       [](TRunExit& r) {
         r.RunStarted();
         r.InstallStarted();
       },
       Effect::FinishInstall, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    TRunExit run;
    k.arrange(run);
    EXPECT_TRUE(run.MayInstall() && run.MayStartClient() && run.MayEndClient()) << "before Exit";
    EXPECT_EQ(run.ExitPressed(), k.effect);
    EXPECT_EQ(run.ExitPressed(), k.effect) << "pressed again";
    EXPECT_EQ(run.MayInstall(), !k.endsWithTheRun);
    EXPECT_EQ(run.MayStartClient(), !k.endsWithTheRun);
    EXPECT_EQ(run.MayEndClient(), !k.endsWithTheRun);
    EXPECT_EQ(run.RunEnded(), k.endsWithTheRun) << "the program ends when the run returns";
    EXPECT_EQ(run.CurrentStage(), Stage::Idle);
  }
}

TEST(RunExit, ARunWithoutExitEndsNothingAndTheNextRunStartsClean) {
  TRunExit run;
  run.RunStarted();
  run.InstallStarted();
  EXPECT_FALSE(run.RunEnded());
  run.RunStarted();
  EXPECT_EQ(run.CurrentStage(), Stage::Fetching);
  EXPECT_FALSE(run.ExitRequested());
}

constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

TEST(DownloadFigures, FormatsBytesOfTheTotalAndTheRateInOneUnit) {
  const struct {
    std::uint64_t done;
    std::optional<std::uint64_t> total;
    std::optional<double> rate;
    const char* text;
  } cases[] = {
      {0, 80 * MiB, std::nullopt, "0.0 of 80.0 MB"},
      {13002342, 83886080, 5.1 * MiB, "12.4 of 80.0 MB, 5.1 MB/s"},
      {300 * KiB, 900 * KiB, 250.0 * KiB, "300 of 900 KB, 250 KB/s"},
      {512 * MiB, 3 * GiB, 11.25 * MiB, "0.50 of 3.00 GB, 11.2 MB/s"},  // beyond 2 GiB, and 4 GiB next
      {5 * GiB + 512 * MiB, 6 * GiB, std::nullopt, "5.50 of 6.00 GB"},
      {2 * MiB, std::nullopt, 700.0, "2.0 MB, 1 KB/s"},  // no total: the bytes alone
      {100, std::nullopt, std::nullopt, "0 KB"},
      {3 * MiB, 2 * MiB, std::nullopt, "3.0 of 2.0 MB"},  // more than announced: still one unit
      // Never four figures: the next unit from 1000 of the last.
      {999 * KiB, 999 * KiB, 999.0 * KiB, "999 of 999 KB, 999 KB/s"},
      {500 * KiB, 1000 * KiB, 1000.0 * KiB, "0.5 of 1.0 MB, 1.0 MB/s"},
      {150 * GiB, 200 * GiB, 120.0 * MiB, "150 of 200 GB, 120 MB/s"},
      {999 * MiB, 1000 * MiB, 2.0 * GiB, "0.98 of 0.98 GB, 2.00 GB/s"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    EXPECT_EQ(TDownloadFigures::Format(k.done, k.total, k.rate), k.text);
  }
}

class Figures : public testing::Test {
 protected:
  std::optional<std::string> At(std::chrono::milliseconds t, std::uint64_t done,
                                std::optional<std::uint64_t> total = 80 * MiB) {
    return figures.Update(done, total, TDownloadFigures::TimePoint(std::chrono::hours(1) + t));
  }
  TDownloadFigures figures;
};

TEST_F(Figures, RefreshedAtMostEveryQuarterSecondAndAlwaysWhenComplete) {
  using std::chrono::milliseconds;
  EXPECT_EQ(At(milliseconds(0), 0), "0.0 of 80.0 MB") << "the first block shows at once";
  EXPECT_EQ(At(milliseconds(100), MiB), std::nullopt);
  EXPECT_EQ(At(milliseconds(249), 2 * MiB), std::nullopt);
  EXPECT_EQ(At(milliseconds(250), 3 * MiB), "3.0 of 80.0 MB") << "no rate before its first interval";
  EXPECT_EQ(At(milliseconds(260), 80 * MiB), "80.0 of 80.0 MB") << "the last block is never held back";
}

TEST_F(Figures, TheRateIsSmoothedAndCountsOnlyThisRunsBytes) {
  using std::chrono::milliseconds;
  // Resumed at 40 MiB: those bytes came earlier and are no part of the rate.
  At(milliseconds(0), 40 * MiB);
  At(milliseconds(500), 41 * MiB);
  EXPECT_DOUBLE_EQ(*figures.BytesPerSecond(), 2.0 * MiB);
  // A burst of four times the speed moves the rate by a part of the difference, not all of it.
  At(milliseconds(1000), 45 * MiB);
  EXPECT_DOUBLE_EQ(*figures.BytesPerSecond(), 2.0 * MiB + 0.3 * (8.0 - 2.0) * MiB);
  // Started over from 0 (the file changed on the server): a new base, the rate kept.
  At(milliseconds(1200), 0);
  EXPECT_DOUBLE_EQ(*figures.BytesPerSecond(), 3.8 * MiB);
  At(milliseconds(1700), 2 * MiB);
  EXPECT_DOUBLE_EQ(*figures.BytesPerSecond(), 3.8 * MiB + 0.3 * (4.0 - 3.8) * MiB);

  figures.Start();
  EXPECT_EQ(figures.BytesPerSecond(), std::nullopt) << "a new download measures afresh";
  EXPECT_EQ(At(milliseconds(2000), 0), "0.0 of 80.0 MB");
}

}  // namespace
}  // namespace korvanta::updater
