// The Updater program on Windows: placed in the client's installation folder and started there.
// The window's behaviour is TMainWindowLogic's, as on every system; this entry only puts the Win32
// pieces in its place: the application object, the window as its view, the information dialog.
#include "MainWindowLogic.h"
#include "Log.h"
#include "Text.h"
#include "Win32Application.h"
#include "Win32MainWindow.h"
#include "mxWebUpdateInfo.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Diagnostics on standard error when KORVANTA_LOG is set (to anything but empty or "0"), one line
// per message as "category: message": what QT_LOGGING_RULES="korvanta.*=true" gives on Linux. A
// program started from a console, or under Wine from a shell, has that stream; otherwise the
// lines go nowhere.
void LogToStandardErrorWhenAsked() {
  const char* asked = std::getenv("KORVANTA_LOG");
  if (!asked || !*asked || std::string(asked) == "0") return;
  korvanta::platform::InstallLogSink([](std::string_view category, std::string_view message) {
    std::string line;
    line.reserve(category.size() + message.size() + 3);
    line.append(category).append(": ").append(message).append("\n");
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  });
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  using namespace korvanta::updater;
  LogToStandardErrorWhenAsked();
  win32::TWin32Application application;
  Tfrm_ShowInfoUpdate::Install();

  win32::TWin32MainWindow window(instance, korvanta::platform::FromUtf8(KORVANTA_DOWNLOAD_URL));
  int code = 0;
  {
    // The stored settings are loaded as the window is made; its creation handler runs before it
    // is shown, so an error there is in its box before the window appears.
    TMainWindowLogic logic(window, MainWindowStoredValues());
    window.setCommands(&logic);
    application.setMainWindow(window.Handle());
    logic.Created();
    window.Show();
    code = application.Run();
    // The logic goes first (with the component and its dialog); the window hears nothing more.
    window.setCommands(nullptr);
  }
  korvanta::platform::InstallLogSink(nullptr);
  return code;
}
