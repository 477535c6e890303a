// The update information dialog: the information page in a modal dialog with an accept and a
// decline button and a check box. The GUI toolkit stays inside the implementation file.
#pragma once

#include "mxWebUpdate.h"

#include <memory>
#include <string>
#include <utility>

class Tfrm_ShowInfoUpdate final : public TmxInfoDialog {
 public:
  // Makes every component show this dialog (when a GUI application object exists).
  static void Install();

  // Creates the dialog with no owner. Needs the host's GUI application object (see CanShow).
  Tfrm_ShowInfoUpdate();
  ~Tfrm_ShowInfoUpdate() override;
  Tfrm_ShowInfoUpdate(const Tfrm_ShowInfoUpdate&) = delete;
  Tfrm_ShowInfoUpdate& operator=(const Tfrm_ShowInfoUpdate&) = delete;

  // True when the process can show a dialog: it has a GUI application object (Qt), or a window
  // station to show windows on (Windows).
  static bool CanShow();

  // Left edges of the accept and decline buttons in a bottom panel of the given width: the pair
  // is centred as if 6 pixels apart but placed 3 apart; a too narrow panel gives a negative left.
  static std::pair<int, int> ButtonLefts(int panelWidth, int okWidth, int cancelWidth);

  void setFutureUpdateChecked(bool Checked) override;
  bool FutureUpdateChecked() const override;
  void setCaptions(const std::u16string& OkButton, const std::u16string& CancelButton,
                   const std::u16string& CheckForUpdate) override;
  void Navigate(const std::u16string& URL) override;
  int ShowModal() override;

  // The toolkit's dialog object (a QDialog*; on Windows its HWND), for hosts and tests that need to
  // reach it.
  void* Widget() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
