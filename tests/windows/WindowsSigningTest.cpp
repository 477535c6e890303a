/*
 * Checks that FileSha256Hex opens a UTF-8 path longer than the classic Windows path limit and
 * containing non-ASCII folder names, and that it throws std::system_error for a file that is not
 * there.
 */
#include "Signing.h"
#include "Text.h"
#include "WinTestSupport.h"

#include <gtest/gtest.h>

#include <system_error>

namespace {

using namespace korvanta::platform;

// The path is UTF-8, as the component hands it on; long and non-ASCII paths must open too.
TEST(WindowsFileDigest, HashesAFileUnderALongNonAsciiPath) {
  korvanta::test::ScratchFolder folder;
  // Only the "\\?\" form lets CreateDirectoryW go past the classic path limit; `plain` holds the
  // same path without the prefix, which is the form handed to FileSha256Hex. Each part is 65
  // characters (backslash, 4 accented characters, 60 letters), so five parts add 325 characters.
  std::wstring deep = L"\\\\?\\" + folder.path();
  std::wstring plain = folder.path();
  for (int i = 0; i < 5; ++i) {
    const std::wstring part = L"\\\u00e9t\u00e9-" + std::wstring(60, static_cast<wchar_t>(L'a' + i));
    deep += part;
    plain += part;
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr));
  }
  const HANDLE file = CreateFileW((deep + L"\\Update.zip").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "abc", 3, &written, nullptr));
  CloseHandle(file);

  const std::string path = ToUtf8(korvanta::test::U16(plain + L"\\Update.zip"));
  EXPECT_EQ(FileSha256Hex(path), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A missing file must raise std::system_error.
  EXPECT_THROW(FileSha256Hex(path + ".missing"), std::system_error);
}

}  // namespace
