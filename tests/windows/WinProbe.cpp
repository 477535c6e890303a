// The end-to-end runs' hand inside Wine: what xdotool cannot do from outside.
//   box-text TITLE          prints the text of the visible message box titled TITLE; 1 when none
//   box-ok TITLE            presses the OK button of that box; 1 when none
//   hold FILE READY         opens FILE for reading, sharing reads only (no writing, no deleting or
//                           renaming), then creates READY and waits until it is ended from outside
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

// A message box is a dialog of the system's dialog class; its text is the static control 0xFFFF.
HWND FindBox(const wchar_t* title) {
  HWND box = nullptr;
  while ((box = FindWindowExW(nullptr, box, L"#32770", title)) != nullptr)
    if (IsWindowVisible(box)) return box;
  return nullptr;
}

int BoxText(const wchar_t* title) {
  const HWND box = FindBox(title);
  if (!box) return 1;
  wchar_t text[4096] = {};
  GetDlgItemTextW(box, 0xFFFF, text, static_cast<int>(std::size(text)));
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length > 0 ? length : 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), length, nullptr, nullptr);
  std::fputs(utf8.c_str(), stdout);
  std::fputs("\n", stdout);
  return 0;
}

int BoxOk(const wchar_t* title) {
  const HWND box = FindBox(title);
  if (!box) return 1;
  // As a click would: the box ends with IDOK.
  PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
  return 0;
}

int Hold(const wchar_t* file, const wchar_t* ready) {
  const HANDLE held = CreateFileW(file, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 3;
  const HANDLE signal = CreateFileW(ready, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (signal == INVALID_HANDLE_VALUE) return 4;
  CloseHandle(signal);
  Sleep(INFINITE);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wcscmp(argv[1], L"box-text") == 0) return BoxText(argv[2]);
  if (argc == 3 && std::wcscmp(argv[1], L"box-ok") == 0) return BoxOk(argv[2]);
  if (argc == 4 && std::wcscmp(argv[1], L"hold") == 0) return Hold(argv[2], argv[3]);
  std::fputs("usage: korvanta_win_probe box-text TITLE | box-ok TITLE | hold FILE READY\n", stderr);
  return 2;
}
