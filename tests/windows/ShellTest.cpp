/*
 * Tests the shell's open service by starting the child program in report mode. The fixture names a
 * manual-reset event after this process and places a report file in a scratch folder. Both are
 * passed as parameters, and the test waits for the event before it reads back the folder the child
 * ran in. Folders are compared ordinally, ignoring case. A file that does not exist must give a
 * code from 0 to 32.
 */
#include "Services.h"
#include "WinTestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

using namespace korvanta::platform;
using korvanta::test::U16;
using korvanta::test::UniqueHandle;

// The child reports the folder it runs in and sets the event; waiting on the event needs no clock.
class ShellOpen : public ::testing::Test {
 protected:
  // The process id in the name keeps test runs running at the same time from sharing one event.
  std::wstring eventName = L"korvanta-shell-test-" + std::to_wstring(GetCurrentProcessId());
  UniqueHandle event{CreateEventW(nullptr, TRUE, FALSE, eventName.c_str())};
  korvanta::test::ScratchFolder folder;
  std::wstring report = folder.path() + L"\\folder.txt";

  // The report path is quoted so that a space in it does not split it; the child acts only on
  // exactly three arguments.
  std::u16string Parameters() const { return U16(L"report " + eventName + L" \"" + report + L"\""); }
  std::wstring ReportedFolder() const {
    std::ifstream in(std::filesystem::path(report), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The child writes raw UTF-16 with no terminator; an odd trailing byte is dropped by the
    // division.
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / sizeof(wchar_t));
  }
};

TEST_F(ShellOpen, StartsAProgramWithItsParametersInTheFolderGiven) {
  ASSERT_TRUE(event);
  const std::intptr_t result = SystemShell().Execute(0, u"open", U16(korvanta::test::ChildProgram()), Parameters(),
                                                     U16(folder.path()), kShowNormal);
  // A result above 32 is success; 32 or less is an error code.
  ASSERT_GT(result, 32);
  ASSERT_EQ(WaitForSingleObject(event.get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(CompareStringOrdinal(ReportedFolder().c_str(), -1, folder.path().c_str(), -1, TRUE), CSTR_EQUAL)
      << std::filesystem::path(ReportedFolder()).string();
}

TEST_F(ShellOpen, WithoutAFolderTheProgramStartsInTheCallersFolder) {
  wchar_t current[MAX_PATH + 1];
  const DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, current);
  ASSERT_GT(length, 0u);
  ASSERT_GT(SystemShell().Execute(0, u"open", U16(korvanta::test::ChildProgram()), Parameters(), std::nullopt,
                                  kShowNormal),
            32);
  ASSERT_EQ(WaitForSingleObject(event.get(), INFINITE), WAIT_OBJECT_0);
  std::wstring expected(current, length);
  if (expected.size() > 3 && expected.back() == L'\\') expected.pop_back();
  std::wstring reported = ReportedFolder();
  if (reported.size() > 3 && reported.back() == L'\\') reported.pop_back();
  EXPECT_EQ(CompareStringOrdinal(reported.c_str(), -1, expected.c_str(), -1, TRUE), CSTR_EQUAL);
}

TEST(ShellOpenFailure, AMissingFileIsACodeOf32OrLess) {
  const std::intptr_t result = SystemShell().Execute(0, u"open", u"C:\\no\\such\\folder\\Korvanta.exe",
                                                     std::nullopt, std::nullopt, kShowNormal);
  EXPECT_LE(result, 32);
  EXPECT_GE(result, 0);
}

}  // namespace
