// The Updater window's behaviour, once for every view: it owns the update component with its stored
// settings, turns the component's events into the status line, the bars and the fact labels,
// installs the downloaded archive, starts the client again and decides what "Exit" does. It talks to
// the window only through IMainWindowView; no toolkit.
#pragma once

#include "DownloadFigures.h"
#include "MainWindowView.h"
#include "RunExit.h"
#include "ZipExtractor.h"
#include "mxWebUpdate.h"

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

// Ends every running process whose executable name matches; the result is the outcome of the last
// attempt (nonzero for success), 0 when none matched.
int TerminateProcessesByName(const std::u16string& ExeFileName);

// The design-time values stored with the window for its component (the program's build sets its
// addresses and key).
TmxWebUpdateStoredValues MainWindowStoredValues();

namespace korvanta::updater {

class TMainWindowLogic final : public IMainWindowCommands {
 public:
  using Clock = std::function<TDownloadFigures::TimePoint()>;

  // Creates the component with the stored settings; the view is not called until Created().
  TMainWindowLogic(IMainWindowView& view, const TmxWebUpdateStoredValues& stored);
  ~TMainWindowLogic() override;
  TMainWindowLogic(const TMainWindowLogic&) = delete;
  TMainWindowLogic& operator=(const TMainWindowLogic&) = delete;

  std::unique_ptr<TmxWebUpdate> mxWebUpdate;
  platform::ZipExtractor Unzipper;
  std::u16string version;             // installed version read at start-up
  const char16_t* appname = nullptr;  // the client executable, set when it is started

  // The view has its controls: runs the creation handler, an error of which goes to the view's error
  // box (the window is still created and works).
  void Created();
  // The clock the download's rate is measured on.
  void setClock(Clock clock) { FClock = std::move(clock); }

  // Window handlers.
  void FormCreate();
  void FormShow();
  void btn_UpdateClick();

  // IMainWindowCommands.
  void WindowShown() override { FormShow(); }
  void UpdateClicked() override { btn_UpdateClick(); }
  bool WindowClosing() override;

  // Handlers of the component's events.
  void mxWebUpdateBeforeGetInfo(TmxWebUpdate& Sender);
  void mxWebUpdateAfterGetInfo(TmxWebUpdate& Sender);
  void mxWebUpdateDownload(TmxWebUpdate& Sender, std::int32_t Total, std::int32_t Downloaded);
  void mxWebUpdateDownloadError(TmxWebUpdate& Sender);
  void mxWebUpdateNoUpdateFound(TmxWebUpdate& Sender);
  void mxWebUpdateBeforeShowInfo(TmxWebUpdate& Sender, bool& ShowInfo, bool& CheckForUpdate);
  void mxWebUpdateBeforeDownload(TmxWebUpdate& Sender, std::u16string FileName);
  void mxWebUpdateAfterDownload(TmxWebUpdate& Sender, std::u16string FileName);

 private:
  void WireEvents();
  void SetStatus(const std::u16string& text);
  // After an install that failed or was refused: logs why and removes the update archive.
  void AbandonUpdateArchive(std::exception_ptr error);
  void ShowDownloadFigures(const TmxWebUpdate& Sender);

  IMainWindowView& FView;
  std::u16string FCaption;
  Clock FClock = [] { return std::chrono::steady_clock::now(); };
  TRunExit FRunExit;
  TDownloadFigures FFigures;
  bool FShowingFigures = false;  // from the start of the update file's transfer to the next status
  TmxUpdateOptions FOptionsBeforeExit;
};

}  // namespace korvanta::updater
