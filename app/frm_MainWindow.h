// The Updater's one window in Qt: its controls and layout. What it does lives in TMainWindowLogic,
// shared with every other view; this class shows what the logic tells it and hands on the commands.
#pragma once

#include "MainWindowLogic.h"

#include <QWidget>

class QAbstractButton;
class QFrame;
class QLabel;
class QProgressBar;

namespace korvanta::platform::qt {
class GradientProgressBar;
class TitleBar;
class WebLinkLabel;
}  // namespace korvanta::platform::qt

class Tform_MainWindow : public QWidget, private korvanta::updater::IMainWindowView {
 public:
  explicit Tform_MainWindow(QWidget* parent = nullptr);
  ~Tform_MainWindow() override;

 private:
  korvanta::updater::TMainWindowLogic FLogic;  // before the fields below, which name its parts

 public:
  std::unique_ptr<TmxWebUpdate>& mxWebUpdate;
  korvanta::platform::qt::TitleBar* sTitleBar1 = nullptr;
  QFrame* sPanel1 = nullptr;
  korvanta::platform::qt::WebLinkLabel* korvantaweb = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label4 = nullptr;
  QLabel* lbl_Author = nullptr;
  QLabel* lbl_Email = nullptr;
  QLabel* lbl_WebVersion = nullptr;
  QLabel* lbl_YourVersion = nullptr;
  QLabel* Label5 = nullptr;
  QProgressBar* UnzipArchiveBar = nullptr;
  korvanta::platform::qt::GradientProgressBar* UpdateDownloadBar = nullptr;
  korvanta::platform::ZipExtractor& Unzipper;

  std::u16string& version;   // installed version read at start-up
  const char16_t*& appname;  // the client executable, set when it is started

  // Window handlers.
  void FormCreate() { FLogic.FormCreate(); }
  void FormShow() { FLogic.FormShow(); }
  void btn_UpdateClick() { FLogic.btn_UpdateClick(); }
  void btn_ExitClick();

  QAbstractButton* UpdateCommand() const { return FUpdateCommand; }
  QAbstractButton* ExitCommand() const { return FExitCommand; }

 protected:
  void showEvent(QShowEvent* event) override;
  // However the window is closed during a run (Exit, the window manager), the run ends with it.
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateControls();

  // IMainWindowView.
  void SetCaption(const std::u16string& text) override;
  void SetDownloadCaption(const std::u16string& text) override;
  void SetDownloadDetail(const std::u16string& text) override;
  void SetDownloadMax(int value) override;
  void SetDownloadPosition(int value) override;
  void SetInstallPosition(int value) override;
  void SetFact(korvanta::updater::layout::Fact fact, const std::u16string& text) override;
  void ShowError(std::exception_ptr error) override;

  QAbstractButton* FUpdateCommand = nullptr;
  QAbstractButton* FExitCommand = nullptr;
  bool FShown = false;
};
