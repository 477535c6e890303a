/*
 * Tests two internal helpers of TmxWebUpdate reached through TmxWebUpdateInternals: SplitURL,
 * which cuts a URL into host and object path, and GetClientFilePath, which joins the target folder
 * with the client file name or falls back to the temporary folder. The path tests run in a fixture
 * that makes a fresh directory under the system temporary folder, changes into it and points the
 * platform's temporary-folder variable at its tmp subfolder. Relative folder names in the cases
 * therefore resolve against known directories, and the fallback path is predictable. TearDown
 * restores the working directory and the variable before deleting the tree.
 */
#include "Internals.h"
#include "Text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace {

// The variable the platform's temporary folder follows, and the delimiter it ends with.
#ifdef _WIN32
constexpr char kTempVariable[] = "TMP";
constexpr char16_t kTempDelimiter[] = u"\\";
// Restores either a saved value or the variable's absence; the nullopt case matters when the
// variable was unset before the test began.
void SetVariable(const char* name, const std::optional<std::string>& value) {
  _putenv_s(name, value ? value->c_str() : "");  // empty removes it
}
#else
constexpr char kTempVariable[] = "TMPDIR";
constexpr char16_t kTempDelimiter[] = u"/";
void SetVariable(const char* name, const std::optional<std::string>& value) {
  // The third argument of setenv, 1, replaces any value already set.
  if (value) setenv(name, value->c_str(), 1);
  else unsetenv(name);
}
#endif

// Each row gives a URL and the host and path SplitURL must write. The outputs are first set to "x"
// and "y", so rows that expect empty strings prove they were overwritten.
TEST(SplitUrl, CutsHostAndObjectPath) {
  struct Case {
    std::u16string url, host, path;
  } cases[] = {
      {u"http://H/P", u"H", u"/P"},
      {u"HTTP://H/P", u"H", u"/P"},
      {u"H/P", u"H", u"/P"},
      {u"http://H/", u"H", u"/"},
      {u"http://H", u"", u"H"},
      {u"/P", u"", u"/P"},
      {u"H:8080/P", u"H:8080", u"/P"},
      {u"", u"", u""},
      {u"http://u:p@H/a/b?q=1#f", u"u:p@H", u"/a/b?q=1#f"},
      {u"ftp://H/P", u"ftp:", u"//H/P"},
      // https names its real host (the transfer then uses TLS).
      {u"https://H/P", u"H", u"/P"},
      {u"HTTPS://H:8443/P", u"H:8443", u"/P"},
  };
  TmxWebUpdate c;
  for (const auto& k : cases) {
    std::u16string host = u"x", path = u"y";
    TmxWebUpdateInternals::SplitURL(c, k.url, host, path);
    EXPECT_EQ(host, k.host) << testing::PrintToString(k.url);
    EXPECT_EQ(path, k.path) << testing::PrintToString(k.url);
  }
}

class ClientFilePath : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from sharing one directory.
    root_ = std::filesystem::temp_directory_path() / ("korvanta-paths-" + std::to_string(getpid()));
    std::filesystem::create_directories(root_ / "target");
    std::filesystem::create_directories(root_ / "tmp");
    // Saved before changing into root_, so TearDown can return; relative folders such as "target"
    // in the cases then resolve under root_.
    previousCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
    // getenv's pointer is copied into a string at once, because the SetVariable call just below
    // may change what it points to; nullopt records that the variable was absent.
    const char* tmp = std::getenv(kTempVariable);
    savedTmp_ = tmp ? std::optional<std::string>(tmp) : std::nullopt;
    SetVariable(kTempVariable, (root_ / "tmp").string());
  }
  void TearDown() override {
    // The working directory is restored before remove_all, so the tree being deleted is no longer
    // the current directory.
    std::filesystem::current_path(previousCwd_);
    SetVariable(kTempVariable, savedTmp_);
    std::filesystem::remove_all(root_);
  }
  // The expected prefix of every fallback path: the fixture's tmp folder plus the platform's
  // delimiter.
  std::u16string Tmp() const { return (root_ / "tmp").u16string() + kTempDelimiter; }

  std::filesystem::path root_, previousCwd_;
  std::optional<std::string> savedTmp_;
};

// The folder is used only when it exists as a directory under the working directory. A trailing
// separator of its own is kept, "/" is added when it has none, and an empty or missing folder
// gives the temporary folder. An empty name still gets the separator, as in "target/".
TEST_F(ClientFilePath, TargetFolderOrElseTheTemporaryFolder) {
  struct Case {
    std::u16string folder, name;
    bool inTemp;
    std::u16string expected;  // when not in the temporary folder
  } cases[] = {
      {u".\\", u"Update.zip", false, u".\\Update.zip"},
      {u"./", u"Update.zip", false, u"./Update.zip"},
      {u"target", u"Update.zip", false, u"target/Update.zip"},
      {u"target/", u"Update.zip", false, u"target/Update.zip"},
      {u"target\\", u"Update.zip", false, u"target\\Update.zip"},
      {u"target", u"", false, u"target/"},
      {u"missing", u"Update.zip", true, u""},
      {u"", u"Update.zip", true, u""},
      {u"", u"", true, u""},
  };
  for (const auto& k : cases) {
    TmxWebUpdate c;
    c.setTargetFolder(k.folder);
    // ClientFileName returns a reference, so the test sets the name directly without a public
    // setter.
    TmxWebUpdateInternals::ClientFileName(c) = k.name;
    // Fallback rows are computed here because the temporary folder depends on root_, which is
    // known only after SetUp.
    const std::u16string expected = k.inTemp ? Tmp() + k.name : k.expected;
    EXPECT_EQ(TmxWebUpdateInternals::GetClientFilePath(c), expected) << testing::PrintToString(k.folder);
  }
}

TEST_F(ClientFilePath, AFileIsNoFolder) {
  std::filesystem::path file = root_ / "plain";
  // The temporary ofstream creates an empty file and closes it at once; an existing path that is
  // not a directory is treated like a missing folder.
  std::ofstream{file};
  TmxWebUpdate c;
  c.setTargetFolder(u"plain");
  TmxWebUpdateInternals::ClientFileName(c) = u"u.zip";
  EXPECT_EQ(TmxWebUpdateInternals::GetClientFilePath(c), Tmp() + u"u.zip");
}

}  // namespace
