// The child process of the Windows tests, started under whatever name a test gives its copy.
//   wait                      blocks until it is ended from outside
//   report EVENT FILE         writes its current folder (UTF-16) to FILE, then sets the named EVENT
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wcscmp(argv[1], L"wait") == 0) {
    Sleep(INFINITE);
    return 0;
  }
  if (argc == 4 && std::wcscmp(argv[1], L"report") == 0) {
    wchar_t folder[32768];
    const DWORD length = GetCurrentDirectoryW(32768, folder);
    const HANDLE file = CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, folder, length * sizeof(wchar_t), &written, nullptr);
    CloseHandle(file);
    if (!ok) return 4;
    const HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[2]);
    if (!event) return 5;
    SetEvent(event);
    CloseHandle(event);
    return 0;
  }
  return 2;
}
