// The archive file on Win32: read at given offsets, with read and delete sharing so that the
// archive, which stays open until the program ends, never keeps anyone from reading or removing it.
#include "ArchiveFile.h"

#include "Errors.h"
#include "WidePath.h"
#include "WindowsFolder.h"

#include <windows.h>

#include <algorithm>

namespace korvanta::platform {
namespace {

class HandleSource final : public ArchiveSource {
 public:
  HandleSource(HANDLE file, std::uint64_t size) : file_(file), size_(size) {}
  ~HandleSource() override { CloseHandle(file_); }
  HandleSource(const HandleSource&) = delete;
  HandleSource& operator=(const HandleSource&) = delete;
  std::uint64_t Size() const override { return size_; }
  std::int64_t ReadAt(std::uint64_t offset, char* buffer, std::size_t size) override {
    std::size_t got = 0;
    while (got < size && offset + got < size_) {
      // The offset rides in the OVERLAPPED record: no shared file position to keep.
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>((offset + got) & 0xFFFFFFFF);
      at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
      DWORD n = 0;
      const auto want = static_cast<DWORD>(std::min<std::size_t>(size - got, 1u << 30));
      if (!ReadFile(file_, buffer + got, want, &n, &at)) {
        if (GetLastError() == ERROR_HANDLE_EOF) break;
        return -1;
      }
      if (n == 0) break;
      got += n;
    }
    return static_cast<std::int64_t>(got);
  }

 private:
  HANDLE file_;
  std::uint64_t size_;
};

}  // namespace

std::unique_ptr<ArchiveSource> OpenArchiveFile(const std::u16string& path) {
  const HANDLE file = CreateFileW(windows::Win32Path(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) throw EArchiveError(InOutErrorText(windows::ErrnoOf(GetLastError())));
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(file, &info) != 0;
  const DWORD type = GetFileType(file);
  const auto refuse = [file](const char16_t* why) {
    CloseHandle(file);
    return EArchiveError(why);
  };
  if (!known) {
    const int error = windows::ErrnoOf(GetLastError());
    CloseHandle(file);
    throw EArchiveError(InOutErrorText(error));
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) throw refuse(u"File not found");
  if (type != FILE_TYPE_DISK) throw refuse(u"Unhandled Archive Type");
  const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  if (size == 0) throw refuse(u"Invalid Stream");
  return std::make_unique<HandleSource>(file, size);
}

}  // namespace korvanta::platform
