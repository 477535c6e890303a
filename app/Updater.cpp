// The Updater program: placed in the client's installation folder and started there.
#include "Application.h"
#include "Skin.h"
#include "frm_MainWindow.h"
#include "mxWebUpdateInfo.h"

int main(int argc, char** argv) {
  TApplication app(argc, argv);
  // The name, not a display name: Qt appends a display name to every window title, and the
  // window's title must be exactly its caption. Message boxes take the name as their title.
  QApplication::setApplicationName(QStringLiteral("Korvanta Updater"));
  korvanta::platform::qt::ApplySkin(app);
  Tfrm_ShowInfoUpdate::Install();

  Tform_MainWindow form_MainWindow;
  app.setMainForm(&form_MainWindow);
  form_MainWindow.show();
  const int code = app.exec();
  app.setMainForm(nullptr);
  return code;
}
