// Faults of the Windows installation found in review: each test states what must hold.
#include "FileOps.h"
#include "Install.h"
#include "TestFolder.h"
#include "WinTestSupport.h"
#include "Text.h"
#include "UniqueFd.h"
#include "ZipBuilder.h"
#include "ZipExtractor.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

using namespace korvanta::platform;
namespace fs = std::filesystem;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void Write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
std::string Extract(const fs::path& archive, const fs::path& folder) {
  ZipExtractor unzipper;
  unzipper.setBaseDirectory(FromUtf8(folder.string() + "\\"));
  unzipper.setFileName(FromUtf8(archive.string()));
  try {
    unzipper.ExtractFiles(u"*");
  } catch (const EInstallError& e) {
    return e.what();
  }
  return "";
}

class WindowsReview : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = korvanta::test::NewTestFolder("korvanta-review");
    ASSERT_FALSE(root_.empty());
    install_ = root_ / "install";
    archive_ = root_ / "Update.zip";
    fs::create_directories(install_);
  }
  void TearDown() override {
    for (const auto& item : fs::recursive_directory_iterator(root_))
      SetFileAttributesW(item.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(root_);
  }
  fs::path root_, install_, archive_;
};

// A file whose mode lacks the owner's write bit is staged read-only (Fchmod); the flush before the
// commit must still be able to make it durable. Every such update must install, not fail.
TEST_F(WindowsReview, AReadOnlyFileIsInstalled) {
  const struct {
    const char* why;
    bool oldReadOnly;  // the installed file carries the read-only attribute
    bool unixEntry;    // the entry carries Unix mode 0444
  } cases[] = {
      {"installed file read-only, entry from a Windows archiver", true, false},
      {"new entry with Unix mode 0444", false, true},
  };
  {
    // Wine run as root lets a read-only file be opened for writing; Windows never does.
    const fs::path probe = root_ / "probe.txt";
    Write(probe, "x");
    ASSERT_TRUE(SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_READONLY));
    const HANDLE writable = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (writable != INVALID_HANDLE_VALUE) {
      CloseHandle(writable);
      GTEST_SKIP() << "this system opens a read-only file for writing: the fault does not show here";
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    for (const auto& item : fs::recursive_directory_iterator(install_))
      SetFileAttributesW(item.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(install_);
    Write(install_ / "version.txt", "0.2");
    if (c.oldReadOnly) {
      Write(install_ / "readme.txt", "old");
      ASSERT_TRUE(SetFileAttributesW((install_ / "readme.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    }
    ZipBuilder builder(archive_.string());
    if (c.unixEntry) builder.File("readme.txt", "new", 0444);
    else builder.File("readme.txt", "new");
    builder.File("version.txt", "0.3").Write();
    EXPECT_EQ(Extract(archive_, install_), "");
    EXPECT_EQ(Read(install_ / "readme.txt"), "new");
    EXPECT_EQ(Read(install_ / "version.txt"), "0.3");
  }
}

}  // namespace
