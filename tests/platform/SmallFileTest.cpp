// The program's own small files (the install journal, the hash cache, the partial record): read
// without following links or blocking, replaced whole or not at all.
#include "FileOps.h"
#include "FileSystem.h"
#include "TestFolder.h"
#include "UniqueFd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

using namespace korvanta::platform;
namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, since
// both iterators then compare equal.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Fails call number `at` with EIO; counts every call.
class FailingOps : public InstallFileOps {
 public:
  // The call number to fail, counting from one; the default 0 never matches, so such an instance
  // only counts the calls a run makes.
  long at = 0;
  long calls = 0;
  int OpenAt(int d, const char* n, int f, mode_t m) override { return Hit() ? -1 : InstallFileOps::OpenAt(d, n, f, m); }
  int Fstat(int fd, FileStat* i) override { return Hit() ? -1 : InstallFileOps::Fstat(fd, i); }
  ssize_t Read(int fd, void* p, std::size_t s) override { return Hit() ? -1 : InstallFileOps::Read(fd, p, s); }
  ssize_t Write(int fd, const void* p, std::size_t s) override { return Hit() ? -1 : InstallFileOps::Write(fd, p, s); }
  int Close(int fd) override {
    // Hit is taken before the real close, so a close is counted in the same order as every other
    // call.
    const bool hit = Hit();
    const int result = InstallFileOps::Close(fd);  // a failed close still releases the descriptor
    return hit ? -1 : result;
  }
  int RenameAt(int f, const char* a, int t, const char* b) override {
    return Hit() ? -1 : InstallFileOps::RenameAt(f, a, t, b);
  }
  int UnlinkAt(int d, const char* n, int f) override { return Hit() ? -1 : InstallFileOps::UnlinkAt(d, n, f); }
  int Fsync(int fd) override { return Hit() ? -1 : InstallFileOps::Fsync(fd); }

 private:
  // Every intercepted call raises the count, so after a clean run `calls` holds the total; the
  // failing call sets errno to EIO for the caller to report.
  bool Hit() {
    if (++calls != at) return false;
    errno = EIO;
    return true;
  }
};

// Each test gets a fresh folder and a descriptor on it, which the code under test uses as the base
// for its *At calls.
class SmallFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = korvanta::test::NewTestFolder("korvanta-small");
    ASSERT_FALSE(root_.empty());
    folder_ = UniqueFd(OpenBaseFolder(root_.string()));
    ASSERT_TRUE(folder_);
  }
  void TearDown() override {
    // The descriptor is closed before the folder it refers to is removed.
    folder_.reset();
    fs::remove_all(root_);
  }

  // Lists only the folder's top level, which is where a leftover temporary would show.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(root_)) names.insert(item.path().filename().string());
    return names;
  }

  fs::path root_;
  UniqueFd folder_;
};

TEST_F(SmallFile, AFailureAtAnyCallLeavesTheOldFileAndNoTemporary) {
  for (const bool durable : {false, true}) {
    std::ofstream(root_ / "cache") << "old";
    FailingOps clean;
    // A clean run first learns how many calls a replacement makes; the loop below then fails each
    // one in turn, e.g. calls 1 to 7 if the count is 7.
    ASSERT_TRUE(ReplaceSmallFile(clean, folder_.get(), "cache", "cache.new", "new", {.durable = durable}));
    EXPECT_EQ(Read(root_ / "cache"), "new");
    for (long n = 1; n <= clean.calls; ++n) {
      SCOPED_TRACE((durable ? "durable, call " : "call ") + std::to_string(n) + " of " + std::to_string(clean.calls));
      std::ofstream(root_ / "cache", std::ios::trunc) << "old";
      FailingOps ops;
      ops.at = n;
      // Seeded with kEither so the check below sees only what ReplaceSmallFile itself reports.
      Replaced replaced = Replaced::kEither;
      const bool ok = ReplaceSmallFile(ops, folder_.get(), "cache", "cache.new", "new", {.durable = durable}, &replaced);
      EXPECT_FALSE(ok);
      EXPECT_EQ(errno, EIO);
      // Only the folder's fsync comes after the rename: the new file is in place, not yet durable.
      EXPECT_EQ(Read(root_ / "cache"), replaced == Replaced::kNew ? "new" : "old");
      // Only in durable mode, and only when the last call fails, is the new content already in
      // place.
      EXPECT_EQ(replaced == Replaced::kNew, durable && n == clean.calls);
      // Whichever call failed, the temporary name is gone.
      EXPECT_EQ(Names(), std::set<std::string>{"cache"});
    }
  }
}

TEST_F(SmallFile, ALinkPlantedAtTheTemporaryNameIsRemovedNotWrittenThrough) {
  const fs::path victim = root_ / "victim";
  std::ofstream(victim) << "someone else's";
#ifdef _WIN32
  fs::create_hard_link(victim, root_ / "record.new");  // Wine makes no symbolic link; a second name will do
#else
  fs::create_symlink(victim, root_ / "record.new");
#endif
  // The mode is requested explicitly, and the check below confirms others get no write permission.
  ASSERT_TRUE(ReplaceSmallFile(SystemFileOps(), folder_.get(), "record", "record.new", "mine", {.mode = 0644}));
  EXPECT_EQ(Read(victim), "someone else's");
  EXPECT_EQ(Read(root_ / "record"), "mine");
#ifndef _WIN32
  EXPECT_EQ(fs::status(root_ / "record").permissions() & fs::perms::others_write, fs::perms::none);
#endif
  // The planted name is removed rather than left behind beside the result.
  EXPECT_EQ(Names(), (std::set<std::string>{"record", "victim"}));
}

TEST_F(SmallFile, ReadsOnlyWholeRegularFilesWithinTheLimit) {
  std::ofstream(root_ / "file") << "12345";
  fs::create_directory(root_ / "folder");
#ifndef _WIN32
  fs::create_symlink(root_ / "file", root_ / "link");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
#endif
  const struct {
    const char* name;
    std::size_t limit;
    ReadOutcome outcome;
    std::string bytes;
  } cases[] = {
      {"file", 5, ReadOutcome::kRead, "12345"},   {"file", 4, ReadOutcome::kTooLarge, ""},
      {"missing", 5, ReadOutcome::kMissing, ""},  {"folder", 5, ReadOutcome::kNotRegular, ""},
#ifndef _WIN32
      {"link", 5, ReadOutcome::kNotRegular, ""},  {"pipe", 5, ReadOutcome::kNotRegular, ""},  // never blocks
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (" within " + std::to_string(c.limit)));
    // Seeding with "stale" shows that every outcome other than kRead leaves the output empty
    // rather than keeping old bytes.
    std::string bytes = "stale";
    EXPECT_EQ(ReadRegularFile(SystemFileOps(), folder_.get(), c.name, c.limit, bytes), c.outcome);
    EXPECT_EQ(bytes, c.bytes);
  }
  for (long n = 1; n <= 3; ++n) {  // open, fstat, read
    FailingOps ops;
    ops.at = n;
    std::string bytes;
    // Failing any one of those three calls gives kFailed, with errno still EIO afterwards.
    EXPECT_EQ(ReadRegularFile(ops, folder_.get(), "file", 5, bytes), ReadOutcome::kFailed) << "call " << n;
    EXPECT_EQ(errno, EIO);
  }
}

}  // namespace
