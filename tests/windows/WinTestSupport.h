// What the Windows tests share: a private folder, the child program's path, handles.
#pragma once

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>

namespace korvanta::test {

struct HandleCloser {
  void operator()(HANDLE handle) const noexcept {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The folder this test program lies in, ending with '\'.
inline std::wstring ProgramFolder() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path.substr(0, path.find_last_of(L'\\') + 1);
}

inline std::wstring ChildProgram() { return ProgramFolder() + L"korvanta_test_child.exe"; }

// A new empty folder under the temporary folder, removed with everything in it when it goes.
class ScratchFolder {
 public:
  ScratchFolder() {
    static int count = 0;
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    path_ = std::wstring(temp) + L"korvanta-wintest-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++count);
    CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~ScratchFolder() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(L"\\\\?\\" + path_), ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

inline std::u16string U16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

}  // namespace korvanta::test
