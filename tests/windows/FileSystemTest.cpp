#include "FileSystem.h"
#include "WidePath.h"
#include "WinTestSupport.h"

#include <gtest/gtest.h>

#undef DeleteFile

namespace {

using namespace korvanta::platform;
using korvanta::test::U16;

// A file of a few bytes made with the raw call, the path given as the system needs it.
bool MakeFile(const std::wstring& systemPath) {
  const HANDLE file = CreateFileW(systemPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(file, "abc", 3, &written, nullptr) && written == 3;
  CloseHandle(file);
  return ok;
}

TEST(WindowsFiles, ExistenceAndDeletionInAnyDelimiterAndNonAsciiNames) {
  korvanta::test::ScratchFolder folder;
  const std::wstring file = folder.path() + L"\\K\u00f6rvanta \u65e5\u672c.zip";
  ASSERT_TRUE(MakeFile(file));
  std::u16string slashed = U16(file);
  for (char16_t& c : slashed)
    if (c == u'\\') c = u'/';

  for (const std::u16string& name : {U16(file), slashed}) {
    EXPECT_TRUE(FileExists(name));
    EXPECT_FALSE(DirectoryExists(name));
  }
  EXPECT_TRUE(DirectoryExists(U16(folder.path())));
  EXPECT_TRUE(DirectoryExists(U16(folder.path() + L"\\")));
  EXPECT_FALSE(FileExists(U16(folder.path())));
  for (const char16_t* nothing : {u"", u"C:\\no\\such\\file.zip"}) {
    EXPECT_FALSE(FileExists(nothing));
    EXPECT_FALSE(DirectoryExists(nothing));
    EXPECT_FALSE(DeleteFile(nothing));
  }

  EXPECT_TRUE(DeleteFile(slashed));
  EXPECT_FALSE(FileExists(U16(file)));
  EXPECT_FALSE(DeleteFile(U16(file)));  // gone already: nothing was deleted
  EXPECT_FALSE(DeleteFile(U16(folder.path())));  // a folder is no file
  EXPECT_TRUE(DirectoryExists(U16(folder.path())));
}

TEST(WindowsFiles, AReadOnlyFileIsDeletedAsOnPosixSystems) {
  korvanta::test::ScratchFolder folder;
  const std::wstring file = folder.path() + L"\\Update.zip";
  ASSERT_TRUE(MakeFile(file));
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(DeleteFile(U16(file)));
  EXPECT_EQ(GetFileAttributesW(file.c_str()), INVALID_FILE_ATTRIBUTES);
}

// Beyond MAX_PATH (260) characters the classic calls fail; the component's paths still work.
TEST(WindowsFiles, PathsLongerThanTheClassicLimit) {
  korvanta::test::ScratchFolder folder;
  std::wstring deep = L"\\\\?\\" + folder.path();
  std::u16string componentPath = U16(folder.path());
  for (int i = 0; i < 6; ++i) {
    const std::wstring part = L"\\folder-" + std::wstring(50, static_cast<wchar_t>(L'a' + i));
    deep += part;
    componentPath += U16(part);
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << GetLastError();
  }
  ASSERT_GT(componentPath.size(), 300u);
  ASSERT_TRUE(MakeFile(deep + L"\\Update.zip"));

  EXPECT_TRUE(DirectoryExists(componentPath));
  EXPECT_TRUE(FileExists(componentPath + u"/Update.zip"));
  // "." and ".." parts are resolved before the prefix that would take them literally.
  const std::u16string roundabout = componentPath + u"\\.\\..\\" +
                                    componentPath.substr(componentPath.rfind(u'\\') + 1) + u"\\Update.zip";
  EXPECT_TRUE(FileExists(roundabout));
  EXPECT_TRUE(DeleteFile(componentPath + u"\\Update.zip"));
  EXPECT_FALSE(FileExists(componentPath + u"\\Update.zip"));
}

TEST(WindowsFiles, TheTemporaryFolderFollowsTmpAndEndsWithADelimiter) {
  const std::u16string temp = TempPath();
  ASSERT_FALSE(temp.empty());
  EXPECT_TRUE(IsPathDelimiter(temp.back()));
  EXPECT_TRUE(DirectoryExists(temp));

  korvanta::test::ScratchFolder folder;
  wchar_t saved[32768];
  const DWORD savedLength = GetEnvironmentVariableW(L"TMP", saved, 32768);
  ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", folder.path().c_str()));
  const std::u16string chosen = TempPath();
  SetEnvironmentVariableW(L"TMP", savedLength ? saved : nullptr);
  EXPECT_EQ(chosen, U16(folder.path() + L"\\"));
}

TEST(WindowsFiles, NativePathsUseBackslashes) {
  EXPECT_EQ(NativePath(u"a/b\\c.txt").wstring(), L"a\\b\\c.txt");
  EXPECT_EQ(NativePath(u"C:/Games/K\u00f6rvanta/").wstring(), L"C:\\Games\\K\u00f6rvanta\\");
}

}  // namespace

// Wine, unlike Windows, does not hold paths to MAX_PATH, so the form of the long path is checked
// itself: under Wine the calls above would succeed without the prefix.
namespace {

TEST(Win32Path, LongPathsBecomeVerbatimAndAbsoluteShortOnesStayAsGiven) {
  using korvanta::platform::windows::Win32Path;
  EXPECT_EQ(Win32Path(u"Update.zip"), L"Update.zip");
  EXPECT_EQ(Win32Path(u"./sub/Update.zip"), L".\\sub\\Update.zip");
  EXPECT_EQ(Win32Path(u"C:/Games/Korvanta.exe"), L"C:\\Games\\Korvanta.exe");

  const std::u16string longPart(300, u'x');
  EXPECT_EQ(Win32Path(u"C:/Games/" + longPart + u"/./a/../Update.zip"),
            L"\\\\?\\C:\\Games\\" + std::wstring(300, L'x') + L"\\Update.zip");
  EXPECT_EQ(Win32Path(u"\\\\server\\share\\" + longPart), L"\\\\?\\UNC\\server\\share\\" + std::wstring(300, L'x'));
  // Already verbatim: left alone, even the parts the prefix takes literally.
  const std::u16string verbatim = u"\\\\?\\C:\\" + longPart + u"\\.";
  EXPECT_EQ(Win32Path(verbatim), std::wstring(verbatim.begin(), verbatim.end()));

  // A long relative path is made absolute from the current folder.
  wchar_t current[MAX_PATH + 1];
  std::wstring folder(current, GetCurrentDirectoryW(MAX_PATH + 1, current));
  if (folder.back() != L'\\') folder += L'\\';
  EXPECT_EQ(Win32Path(longPart), L"\\\\?\\" + folder + std::wstring(300, L'x'));
}

}  // namespace
