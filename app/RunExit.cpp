/*
 * RunStarted and InstallStarted move the stage forward. ExitPressed picks an effect from the stage
 * and, during a run, records the request. RunEnded reports that request and returns to Idle.
 */
#include "RunExit.h"

namespace korvanta::updater {

void TRunExit::RunStarted() {
  FStage = Stage::Fetching;
  FExitRequested = false;
}

void TRunExit::InstallStarted() { FStage = Stage::Installing; }

bool TRunExit::RunEnded() {
  FStage = Stage::Idle;
  return FExitRequested;
}

TRunExit::Effect TRunExit::ExitPressed() {
  switch (FStage) {
    case Stage::Idle:
      return Effect::Close;
    case Stage::Fetching:
      FExitRequested = true;
      return Effect::AbortRun;
    case Stage::Installing:
      FExitRequested = true;
      return Effect::FinishInstall;
  }
  // Reached only for a value outside the three stages.
  return Effect::Close;
}

}  // namespace korvanta::updater
