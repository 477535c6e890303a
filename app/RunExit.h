// What "Exit" does at each stage of an update run, and what the run may still do after it. No
// toolkit: any view of the window asks it.
//
// Exit must leave nothing of the Updater running once its window is gone, and must never touch a
// client the player starts afterwards: while the page or the update file is fetched the run is
// aborted (the installation untouched); an install that has begun is finished or undone, since
// stopping it half-way would only hand the work to the next start's recovery. Either way the
// program ends when the run returns, without starting or ending the client.
#pragma once

namespace korvanta::updater {

class TRunExit {
 public:
  enum class Stage { Idle, Fetching, Installing };
  enum class Effect {
    Close,          // no run: the window closes and the program ends
    AbortRun,       // abort the transfer; the program ends when the run returns
    FinishInstall,  // let the install finish or undo; the program ends when the run returns
  };

  void RunStarted();
  void InstallStarted();
  // Whether the program ends now, because Exit was pressed during the run.
  bool RunEnded();

  // Exit pressed (once or again): what the window does now.
  Effect ExitPressed();

  Stage CurrentStage() const { return FStage; }
  bool ExitRequested() const { return FExitRequested; }
  // After Exit nothing more is installed, started or ended: the player may already be in a game.
  bool MayInstall() const { return !FExitRequested; }
  bool MayStartClient() const { return !FExitRequested; }
  bool MayEndClient() const { return !FExitRequested; }

 private:
  Stage FStage = Stage::Idle;
  bool FExitRequested = false;
};

}  // namespace korvanta::updater
