// NOT the Updater: the Win32 window with a stand-in for its logic, frozen mid-download as the Qt
// widget gallery is, for screenshots beside it (a real run never holds still for one).
// "--message" adds the error box; "--figures" shows the download's figures after the status.
#include "KorvantaVersion.h"
#include "Text.h"
#include "Win32Application.h"
#include "Win32MainWindow.h"

#include <shellapi.h>

#include <cwchar>
#include <stdexcept>

namespace {

using namespace korvanta::updater;

// Answers the commands as the logic would when nothing runs; starts no update.
class GalleryCommands final : public IMainWindowCommands {
 public:
  explicit GalleryCommands(IMainWindowView& view) : view_(view) {}
  void WindowShown() override {
    view_.SetCaption(korvanta::platform::FromUtf8(std::string(layout::kCaption) + " v" + korvanta::kUpdaterVersion));
  }
  void UpdateClicked() override {}
  bool WindowClosing() override { return true; }

 private:
  IMainWindowView& view_;
};

bool HasArgument(const wchar_t* name) {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  bool found = false;
  for (int i = 1; i < count; ++i)
    if (std::wcscmp(arguments[i], name) == 0) found = true;
  LocalFree(arguments);
  return found;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  win32::TWin32Application application;
  win32::TWin32MainWindow window(instance, u"https://www.korvanta.example/download.php");
  GalleryCommands commands(window);
  window.setCommands(&commands);
  application.setMainWindow(window.Handle());

  window.SetDownloadMax(100);
  window.SetDownloadPosition(40);
  window.SetDownloadCaption(u"Downloading file Update.zip");
  if (HasArgument(L"--figures")) window.SetDownloadDetail(u"12.4 of 80.0 MB, 5.1 MB/s");
  window.SetInstallPosition(65);
  window.Show();
  if (HasArgument(L"--message")) window.ShowError(std::make_exception_ptr(std::runtime_error("File not found")));
  return application.Run();
}
