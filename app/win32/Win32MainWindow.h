// The Updater's window in plain Win32: frameless, its own title bar with the two text commands and
// a minimise button, the labels, the web link and the two bars, drawn in the skin's colours. It
// shows what the window's logic tells it (IMainWindowView) and hands the player's commands on.
#pragma once

#include "MainWindowView.h"

#include <windows.h>

#include <array>
#include <string>

namespace korvanta::updater::win32 {

class TWin32MainWindow final : public IMainWindowView {
 public:
  // `downloadUrl`: the manual-download page the web link opens.
  TWin32MainWindow(HINSTANCE instance, std::u16string downloadUrl);
  ~TWin32MainWindow() override;
  TWin32MainWindow(const TWin32MainWindow&) = delete;
  TWin32MainWindow& operator=(const TWin32MainWindow&) = delete;

  void setCommands(IMainWindowCommands* commands) { FCommands = commands; }
  HWND Handle() const { return FWindow; }
  // Shows the window; the first time, the commands hear of it.
  void Show();

  // IMainWindowView.
  void SetCaption(const std::u16string& text) override;
  void SetDownloadCaption(const std::u16string& text) override;
  void SetDownloadDetail(const std::u16string& text) override;
  void SetDownloadMax(int value) override;
  void SetDownloadPosition(int value) override;
  void SetInstallPosition(int value) override;
  void SetFact(layout::Fact fact, const std::u16string& text) override;
  void ShowError(std::exception_ptr error) override;

 private:
  enum class Item { None, Update, Exit, Minimise, Link };

  static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void LayOutTitleBar();
  Item ItemAt(POINT client) const;
  RECT ItemRect(Item item) const;
  void Paint(HDC target);
  // The download bar's fill in pixels, as drawn.
  int DownloadFill() const;
  void Redraw();
  void Activate(Item item);

  HWND FWindow = nullptr;
  IMainWindowCommands* FCommands = nullptr;
  std::u16string FDownloadUrl;
  bool FShown = false;
  HFONT FFont = nullptr, FBold = nullptr, FDetailFont = nullptr;

  std::u16string FCaption;
  std::array<std::u16string, std::size(layout::kLabels)> FLabels;
  int FDownloadMin = layout::kDownloadBarMin, FDownloadMax = layout::kDownloadBarMax;
  int FDownloadPosition = layout::kDownloadBarMin;
  std::u16string FStatus, FDetail;
  int FInstallPosition = layout::kInstallBarMin;

  RECT FUpdateRect{}, FExitRect{}, FMinimiseRect{}, FLinkRect{};
  Item FHot = Item::None, FPressed = Item::None;
  bool FTracking = false;
};

}  // namespace korvanta::updater::win32
