// The Win32 message loop as the component's application object: pending messages during a run,
// the terminate request, the main window.
#pragma once

#include "Services.h"

#include <windows.h>

namespace korvanta::updater::win32 {

class TWin32Application final : public platform::IApplication {
 public:
  TWin32Application() { platform::InstallApplication(this); }
  ~TWin32Application() override { platform::InstallApplication(nullptr); }
  TWin32Application(const TWin32Application&) = delete;
  TWin32Application& operator=(const TWin32Application&) = delete;

  void setMainWindow(HWND window) { FMainWindow = window; }

  void ProcessMessages() override;
  void Terminate() override { PostQuitMessage(0); }
  platform::WindowHandle MainWindowHandle() override { return reinterpret_cast<platform::WindowHandle>(FMainWindow); }

  // The message loop, until a quit message; its exit code.
  int Run();

 private:
  HWND FMainWindow = nullptr;
};

}  // namespace korvanta::updater::win32
