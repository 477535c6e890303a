// The first line of a text file on Win32, with the run-time library's texts for its failures,
// which name the Win32 error: a file another program holds open for writing is "I/O error 32".
#include "TextFile.h"

#include "Errors.h"
#include "Text.h"
#include "WidePath.h"

#include <windows.h>

#include <algorithm>
#include <array>

namespace korvanta::platform {
namespace {

constexpr unsigned char kEndOfFileMark = 26;
constexpr DWORD kChunkSize = 4096;
constexpr std::size_t kMaxLineBytes = 64 * 1024;

bool IsLineEnd(unsigned char b) { return b == '\r' || b == '\n' || b == kEndOfFileMark; }

[[noreturn]] void Fail(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      throw EInOutError(static_cast<int>(error), u"File not found");
    case ERROR_ACCESS_DENIED:
      throw EInOutError(static_cast<int>(error), u"File access denied");
    default:
      throw EInOutError(static_cast<int>(error), u"I/O error " + FromUtf8(std::to_string(error)));
  }
}

struct Handle {
  HANDLE value;
  ~Handle() {
    if (value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
};

}  // namespace

std::u16string ReadFirstLine(std::u16string_view path) {
  // Others may read it meanwhile, not write it: a file open for writing elsewhere is refused. A
  // folder is refused by the system itself ("File access denied").
  const Handle file{CreateFileW(windows::Win32Path(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (file.value == INVALID_HANDLE_VALUE) Fail(GetLastError());
  if (GetFileType(file.value) != FILE_TYPE_DISK) Fail(ERROR_INVALID_FUNCTION);  // a pipe or a device

  std::u16string line;
  std::array<unsigned char, kChunkSize> chunk;
  for (std::size_t total = 0; total < kMaxLineBytes;) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(chunk.size(), kMaxLineBytes - total));
    if (!ReadFile(file.value, chunk.data(), want, &got, nullptr)) Fail(GetLastError());
    if (got == 0) return line;
    total += got;
    const auto end = chunk.begin() + got;
    const auto stop = std::find_if(chunk.begin(), end, IsLineEnd);
    AppendAnsi(line, chunk.data(), static_cast<std::size_t>(stop - chunk.begin()));
    if (stop != end) return line;
  }
  return line;
}

}  // namespace korvanta::platform
