// What the window's behaviour (TMainWindowLogic) needs of a view, and what a view reports to it.
// No toolkit: the Qt window and the Win32 window each implement the view and stay thin.
#pragma once

#include "WindowLayout.h"

#include <exception>
#include <string>

namespace korvanta::updater {

class IMainWindowView {
 public:
  virtual ~IMainWindowView() = default;

  // The window's title and its title bar's caption.
  virtual void SetCaption(const std::u16string& text) = 0;
  // The status line: the download bar's caption, and the figures that may follow it.
  virtual void SetDownloadCaption(const std::u16string& text) = 0;
  virtual void SetDownloadDetail(const std::u16string& text) = 0;
  // The download bar clamps: a position outside the range goes to its nearest end.
  virtual void SetDownloadMax(int value) = 0;
  virtual void SetDownloadPosition(int value) = 0;
  virtual void SetInstallPosition(int value) = 0;
  virtual void SetFact(layout::Fact fact, const std::u16string& text) = 0;
  // The standard error handler: the error's text (ErrorMessageText) in a message box; the program
  // goes on.
  virtual void ShowError(std::exception_ptr error) = 0;
};

// The player's commands as a view hands them on.
class IMainWindowCommands {
 public:
  virtual ~IMainWindowCommands() = default;
  // The window is visible for the first time.
  virtual void WindowShown() = 0;
  virtual void UpdateClicked() = 0;
  // "Exit" or the window system closes the window. True: nothing runs, the program may end now;
  // false: it ends when the run returns (the view hides the window meanwhile).
  virtual bool WindowClosing() = 0;
};

// The text the standard error handler shows for an error, full stop included.
std::u16string ErrorMessageText(std::exception_ptr error);

}  // namespace korvanta::updater
