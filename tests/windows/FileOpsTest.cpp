// The installation's file-system calls on Win32 (platform/windows/FileOps.cpp) where their POSIX
// meaning is hardest to keep: a folder descriptor names by a path, yet must keep naming the folder
// it opened.
#include "FileOps.h"
#include "Install.h"
#include "TestFolder.h"
#include "UniqueFd.h"
#include "WinTestSupport.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

using namespace korvanta::platform;
namespace fs = std::filesystem;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;

class WindowsFileOps : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = korvanta::test::NewTestFolder("korvanta-winfileops");
    ASSERT_FALSE(root_.empty());
    install_ = root_ / "install";
    fs::create_directories(install_ / "data" / "maps");
    base_.reset(OpenBaseFolder(install_.string()));
    ASSERT_TRUE(base_);
  }
  void TearDown() override {
    base_.reset();
    fs::remove_all(root_);
  }
  // Another program moving a folder away, as a step to putting a junction in its place.
  static bool MoveAway(const fs::path& folder) {
    return MoveFileExW(folder.c_str(), (folder.parent_path() / "moved").c_str(), 0) != 0;
  }

  InstallFileOps& ops_ = SystemFileOps();
  fs::path root_, install_;
  UniqueFd base_;
};

// Joined to a stale path, a name would land in whatever stands at that path now, a junction to
// anywhere on the disk included (FILE_FLAG_OPEN_REPARSE_POINT guards the last part only). So no
// folder of an open descriptor's path may be moved away while it is open, the parent's descriptor
// closed or not (the extractor and the recovery close them as they go).
TEST_F(WindowsFileOps, NoFolderOfAnOpenFoldersPathCanBeMovedAway) {
  const struct {
    const char* why;
    bool closeParent;
    const char* victim;  // below the installation
  } cases[] = {
      {"the open folder itself", false, "data/maps"},
      {"the folder above it, its descriptor open", false, "data"},
      {"the folder above it, its descriptor closed", true, "data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    UniqueFd data(ops_.OpenAt(base_.get(), "data", kFolderFlags, 0));
    ASSERT_TRUE(data);
    const UniqueFd maps(ops_.OpenAt(data.get(), "maps", kFolderFlags, 0));
    ASSERT_TRUE(maps);
    if (c.closeParent) data.reset();
    const fs::path victim = install_ / fs::path(c.victim).make_preferred();
    if (MoveAway(victim)) {
      ADD_FAILURE() << "moved away while open";
      fs::create_directories(install_ / "data" / "maps");  // the stand-in
      const UniqueFd file(ops_.OpenAt(maps.get(), "new.txt", kNewFileFlags, 0644));
      EXPECT_FALSE(fs::exists(install_ / "data" / "maps" / "new.txt")) << "made in the stand-in";
      return;
    }
    const UniqueFd file(ops_.OpenAt(maps.get(), "new.txt", kNewFileFlags, 0644));
    EXPECT_TRUE(file);
    EXPECT_TRUE(fs::exists(install_ / "data" / "maps" / "new.txt"));
    fs::remove(install_ / "data" / "maps" / "new.txt");
  }
}

// The held handles must not keep the installation from removing the folders it made (the undo
// does so with their descriptors still open); a descriptor of a removed folder then finds nothing,
// and a removal that fails leaves the folder held as before.
TEST_F(WindowsFileOps, FoldersAreRemovedWhileTheirDescriptorsAreOpen) {
  const UniqueFd data(ops_.OpenAt(base_.get(), "data", kFolderFlags, 0));
  ASSERT_TRUE(data);
  const UniqueFd maps(ops_.OpenAt(data.get(), "maps", kFolderFlags, 0));
  ASSERT_TRUE(maps);
  std::ofstream(install_ / "data" / "player.sav") << "a player's file";

  EXPECT_EQ(ops_.UnlinkAt(base_.get(), "data", AT_REMOVEDIR), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_FALSE(MoveAway(install_ / "data")) << "no longer held after a failed removal";
  EXPECT_TRUE(UniqueFd(ops_.OpenAt(data.get(), "maps", kFolderFlags, 0))) << "its descriptor no longer finds names";

  EXPECT_EQ(ops_.UnlinkAt(data.get(), "maps", AT_REMOVEDIR), 0) << SystemErrorText(errno);
  EXPECT_FALSE(fs::exists(install_ / "data" / "maps"));
  ASSERT_TRUE(fs::remove(install_ / "data" / "player.sav"));
  EXPECT_EQ(ops_.UnlinkAt(base_.get(), "data", AT_REMOVEDIR), 0) << SystemErrorText(errno);
  EXPECT_FALSE(fs::exists(install_ / "data"));

  // A folder made again under the old name is another folder: the old descriptor never reaches it.
  fs::create_directories(install_ / "data" / "maps");
  EXPECT_FALSE(UniqueFd(ops_.OpenAt(maps.get(), "new.txt", kNewFileFlags, 0644)));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(UniqueFd(ops_.OpenAt(data.get(), "maps", kFolderFlags, 0)));
  EXPECT_TRUE(fs::is_empty(install_ / "data" / "maps"));
}

// A rename within a volume reaches the disk only with its folder's flush, which opens the folder for
// writing: that must go with the handles that hold the folder, and must not let it go.
TEST_F(WindowsFileOps, FoldersAreFlushedWhileHeld) {
  const UniqueFd data(ops_.OpenAt(base_.get(), "data", kFolderFlags, 0));
  ASSERT_TRUE(data);
  {
    const UniqueFd file(ops_.OpenAt(data.get(), "new.txt", kNewFileFlags, 0644));
    ASSERT_TRUE(file);
    ASSERT_EQ(ops_.Write(file.get(), "new", 3), 3);
  }
  ASSERT_EQ(ops_.RenameAt(data.get(), "new.txt", data.get(), "version.txt"), 0);
  ASSERT_EQ(ops_.MkdirAt(data.get(), "added", 0755), 0);
  EXPECT_EQ(ops_.Fsync(data.get()), 0) << SystemErrorText(errno);
  EXPECT_EQ(ops_.SyncFs(base_.get()), 0) << SystemErrorText(errno);
  EXPECT_EQ(ops_.Fsync(base_.get()), 0) << SystemErrorText(errno);
  EXPECT_FALSE(MoveAway(install_ / "data")) << "let go by the flush";
  std::ifstream in(install_ / "data" / "version.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
}

}  // namespace
