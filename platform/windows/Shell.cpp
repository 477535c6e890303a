// The shell's "open" on ShellExecuteW.
#include "Services.h"

#include "WidePath.h"

#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

namespace korvanta::platform {
namespace {

class WindowsShell final : public IShell {
 public:
  std::intptr_t Execute(WindowHandle parent, const std::u16string& operation, const std::u16string& file,
                        const std::optional<std::u16string>& parameters,
                        const std::optional<std::u16string>& directory, int showCommand) override {
    const std::wstring op = windows::Wide(operation);
    const std::wstring name = windows::Wide(file);
    // An absent parameter or folder is a null pointer, an empty one an empty text: the shell tells
    // them apart.
    const std::optional<std::wstring> params = parameters ? std::optional(windows::Wide(*parameters)) : std::nullopt;
    const std::optional<std::wstring> dir = directory ? std::optional(windows::Wide(*directory)) : std::nullopt;
    // Shell extensions that an "open" may reach expect a single-threaded apartment.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    const HINSTANCE result =
        ShellExecuteW(reinterpret_cast<HWND>(parent), op.c_str(), name.c_str(), params ? params->c_str() : nullptr,
                      dir ? dir->c_str() : nullptr, showCommand);
    if (SUCCEEDED(com)) CoUninitialize();
    return reinterpret_cast<std::intptr_t>(result);
  }
};

}  // namespace

IShell& SystemShell() {
  static WindowsShell shell;
  return shell;
}

}  // namespace korvanta::platform
