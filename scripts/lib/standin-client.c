/* Stand-in for the Korvanta client on Windows, built by demo_write_windows_client with its version
 * (KORVANTA_CLIENT_VERSION). It notes that it was started in client-ran.log beside itself and ends
 * at once; "--stay" keeps it running until it is ended from outside, as a player's client would be
 * while the Updater runs. */
#include <windows.h>

#include <string.h>
#include <wchar.h>

#ifndef KORVANTA_CLIENT_VERSION
#error "build with -DKORVANTA_CLIENT_VERSION=\"x.y.z.w\""
#endif

/* The same line as the Linux stand-in writes; the version also stays readable in the file. */
static const char kLine[] = "Korvanta client " KORVANTA_CLIENT_VERSION " started\n";

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous, PWSTR arguments, int show) {
  (void)instance;
  (void)previous;
  (void)show;
  wchar_t path[MAX_PATH + 32];
  DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 2;
  while (length > 0 && path[length - 1] != L'\\' && path[length - 1] != L'/') --length;
  wcscpy(path + length, L"client-ran.log");
  HANDLE log = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
  if (log == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  const BOOL ok = WriteFile(log, kLine, (DWORD)strlen(kLine), &written, NULL);
  CloseHandle(log);
  if (!ok) return 4;
  if (arguments && wcsstr(arguments, L"--stay")) Sleep(INFINITE);
  return 0;
}
