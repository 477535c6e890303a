// The installed-version file read on Windows: its first line as the run-time library reads it, and
// its failures in the library's words for the Win32 error behind them.
#include "Errors.h"
#include "TextFile.h"
#include "WinTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using korvanta::platform::EInOutError;
using korvanta::platform::ReadFirstLine;
using korvanta::test::ScratchFolder;
using korvanta::test::U16;
using korvanta::test::UniqueHandle;

void Write(const std::wstring& path, const std::string& bytes) {
  const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
}

std::string FailureOf(const std::wstring& path) {
  try {
    ReadFirstLine(U16(path));
  } catch (const EInOutError& e) {
    return e.what();
  }
  return "(read)";
}

TEST(WindowsTextFile, FirstLineAsTheRunTimeLibraryReadsIt) {
  const struct {
    const char* what;
    std::string bytes;
    std::u16string line;
  } cases[] = {
      {"ends at CR LF", "1.2.3\r\nmore\r\n", u"1.2.3"},
      {"ends at LF", "1.2.3\nmore", u"1.2.3"},
      {"ends at the end-of-file mark", "1.2\x1a.3", u"1.2"},
      {"no line break: the whole file", "0.3.0.0", u"0.3.0.0"},
      {"a trailing blank is kept", "0.3.0.0 \r\n", u"0.3.0.0 "},
      {"empty", "", u""},
      {"a byte-order mark is text in the code page", "\xEF\xBB\xBF" "1.0", u"\u00EF\u00BB\u00BF1.0"},
      {"bytes through Windows-1252", "v\x80", u"v\u20AC"},
  };
  ScratchFolder folder;
  const std::wstring path = folder.path() + L"\\version.txt";
  for (const auto& c : cases) {
    Write(path, c.bytes);
    EXPECT_EQ(ReadFirstLine(U16(path)), c.line) << c.what;
  }
}

TEST(WindowsTextFile, FailuresInTheRunTimeLibrarysWords) {
  ScratchFolder folder;
  EXPECT_EQ(FailureOf(folder.path() + L"\\version.txt"), "File not found");
  EXPECT_EQ(FailureOf(folder.path() + L"\\missing\\version.txt"), "File not found");
  EXPECT_EQ(FailureOf(folder.path()), "File access denied") << "a folder";

  const std::wstring path = folder.path() + L"\\version.txt";
  Write(path, "0.2.0.0\r\n");
  {
    // Another program that only reads it does not stand in the way.
    const UniqueHandle reader(
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(reader.get(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(ReadFirstLine(U16(path)), u"0.2.0.0");
  }
  {
    // One that holds it open for writing does, whatever it shares: error 32, a sharing violation.
    const UniqueHandle writer(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                          OPEN_EXISTING, 0, nullptr));
    ASSERT_NE(writer.get(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(FailureOf(path), "I/O error 32");
  }
  EXPECT_EQ(ReadFirstLine(U16(path)), u"0.2.0.0") << "once it is closed";
}

}  // namespace
