#include "Errors.h"
#include "FileOps.h"
#include "Install.h"
#include "TestFolder.h"
#include "Text.h"
#include "UniqueFd.h"
#include "ZipBuilder.h"
#include "ZipExtractor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include "FileSizeLimit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

namespace {

using namespace korvanta::platform;
namespace fs = std::filesystem;

class ZipExtractorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = Utf8Of(korvanta::test::NewTestFolder("korvanta-zip"));
    ASSERT_FALSE(root_.empty());
    install_ = root_ + "/install";
    archive_ = root_ + "/Update.zip";
    fs::create_directory(install_);
    extractor_.setBaseDirectory(FromUtf8(install_ + "/"));
  }
  void TearDown() override {
    extractor_.setFileName(u"");  // Windows removes no folder while a file in it is open
    fs::remove_all(P(root_));
  }

  ExtractSummary Extract(const std::u16string& mask = u"*") {
    extractor_.setFileName(FromUtf8(archive_));
    return extractor_.ExtractFiles(mask);
  }

  // The text of the installation error the extraction raises; empty when it succeeds.
  std::string ExtractError(const std::u16string& mask = u"*") {
    try {
      Extract(mask);
    } catch (const EInstallError& e) {
      return e.what();
    }
    return "";
  }

  std::string In(const std::string& relative) const { return install_ + "/" + relative; }

  // Paths are UTF-8 text here, '/'-separated, on both systems.
  static fs::path P(const std::string& path) {
#ifdef _WIN32
    return fs::path(std::u8string(path.begin(), path.end()));
#else
    return path;
#endif
  }
  static std::string Utf8Of(const fs::path& path) {
#ifdef _WIN32
    const std::u8string text = path.generic_u8string();
    return std::string(text.begin(), text.end());
#else
    return path.string();
#endif
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(P(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void Write(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(P(path), std::ios::binary | std::ios::trunc) << bytes;
#ifdef _WIN32
    (void)mode;  // Windows keeps no POSIX mode
#else
    ::chmod(path.c_str(), mode);
#endif
  }
  static mode_t ModeOf(const std::string& path) {
#ifdef _WIN32
    // The one bit Windows keeps: read-only.
    const DWORD attributes = GetFileAttributesW(P(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return 0755;
    return (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0644;
#else
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
#endif
  }
  // Every name below `dir`, relative to it, so that stray files (temporaries, escapes) show.
  static std::set<std::string> Tree(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& item : fs::recursive_directory_iterator(P(dir)))
      names.insert(Utf8Of(fs::relative(item.path(), P(dir))));
    return names;
  }

  // Every name below `dir` with what it is: a folder, a link and its target, or a file's mode and
  // bytes; two equal snapshots are byte-identical installations.
  static std::map<std::string, std::string> Snapshot(const std::string& dir) {
    std::map<std::string, std::string> items;
    for (const auto& item : fs::recursive_directory_iterator(P(dir))) {
      const std::string name = Utf8Of(fs::relative(item.path(), P(dir)));
      if (item.is_symlink()) items[name] = "link " + fs::read_symlink(item.path()).string();
      else if (item.is_directory()) items[name] = "folder " + std::to_string(ModeOf(Utf8Of(item.path())));
      else {
        const std::string bytes = Read(Utf8Of(item.path()));
        items[name] = std::to_string(ModeOf(Utf8Of(item.path()))) + " " + std::to_string(bytes.size()) + " bytes, hash " +
                      std::to_string(std::hash<std::string>{}(bytes));
      }
    }
    return items;
  }

  std::string root_, install_, archive_;
  ZipExtractor extractor_;
};

TEST_F(ZipExtractorTest, InstallsFoldersAndReplacesFilesWithoutAsking) {
  fs::create_directory(In("data"));
  Write(In("version.txt"), "1.0\n");
  Write(In("data/keep.dat"), "untouched");
  ZipBuilder(archive_)
      .File("version.txt", "2.0\n")
      .Folder("empty/")
      .File("data/new/deep/file.bin", std::string(200000, 'z'))  // several chunks
      .File("win\\sub\\file.txt", "backslashes")
      .Write();

  const ExtractSummary summary = Extract();

  EXPECT_EQ(summary.installed, 4);
  EXPECT_EQ(summary.skipped, 0);
  EXPECT_EQ(Read(In("version.txt")), "2.0\n");
  EXPECT_EQ(Read(In("data/new/deep/file.bin")), std::string(200000, 'z'));
  EXPECT_EQ(Read(In("win/sub/file.txt")), "backslashes");
  EXPECT_EQ(ModeOf(In("empty")), 0755u);
  EXPECT_EQ(Tree(install_), (std::set<std::string>{"version.txt", "empty", "data", "data/keep.dat", "data/new",
                                                   "data/new/deep", "data/new/deep/file.bin", "win", "win/sub",
                                                   "win/sub/file.txt"}));
}

#ifndef _WIN32  // Windows keeps no POSIX mode
TEST_F(ZipExtractorTest, ModesComeFromTheArchiveOrTheReplacedFile) {
  ::umask(022);
  Write(In("private.cfg"), "old", 0600);
  Write(In("tool.sh"), "old", 0644);
  ZipBuilder(archive_)
      .File("private.cfg", "new")           // no Unix mode: keeps 0600
      .File("fresh.txt", "new")             // no Unix mode, new: 0644
      .File("tool.sh", "new", 0755)         // stored mode wins
      .File("suid", "new", 04775)           // never setuid
      .File("group.txt", "new", 0664)       // applied exactly, umask aside
      .Write();

  Extract();

  EXPECT_EQ(ModeOf(In("private.cfg")), 0600u);
  EXPECT_EQ(ModeOf(In("fresh.txt")), 0644u);
  EXPECT_EQ(ModeOf(In("tool.sh")), 0755u);
  EXPECT_EQ(ModeOf(In("suid")), 0775u);
  EXPECT_EQ(ModeOf(In("group.txt")), 0664u);
  EXPECT_EQ(Read(In("private.cfg")), "new");
}
#endif

// One entry that cannot be installed, whatever the cause, leaves the installation exactly as it
// was (contents, modes, no new folder, no staged file, no private folder) and names itself.
TEST_F(ZipExtractorTest, AnEntryThatCannotBeInstalledLeavesTheWholeInstallationAsItWas) {
  const std::string outside = root_ + "/outside";
  const struct {
    const char* why;
    std::function<void(ZipBuilder&)> bad;  // added after the good entries
    std::function<void(const std::string& archive)> damage;
    std::string error;
  } cases[] = {
      {"a folder stands at the file's path", [](ZipBuilder& z) { z.File("blocked", "data"); }, {},
       "Cannot install blocked: Is a directory"},
      {"a file stands where a folder should be", [](ZipBuilder& z) { z.File("plain/child.txt", "x"); }, {},
       "Cannot install plain/child.txt: Not a directory"},
#ifndef _WIN32  // Wine makes no symbolic link
      {"a symbolic link stands on the folder path", [](ZipBuilder& z) { z.File("linked/evil.txt", "x"); }, {},
       "Cannot install linked/evil.txt: Not a directory"},
#endif
      {"checksum fails", [](ZipBuilder& z) { z.Uncompressed().File("Korvanta.exe", "DAMAGED" + std::string(9000, 'c')); },
       [](const std::string& a) { FlipFirstByteOf(a, "DAMAGED"); }, "Cannot install Korvanta.exe: damaged entry: CRC error"},
#ifndef _WIN32  // written with libzip only
      {"encrypted entry", [](ZipBuilder& z) { z.Encrypted("Korvanta.exe", "secret", "password"); }, {},
       "Cannot install Korvanta.exe: No password provided"},
#endif
      {"declared size far larger than the data",
       [](ZipBuilder& z) { z.File("Korvanta.exe", std::string(5000, 'n')); },
       [](const std::string& a) { SetDeclaredSize(a, "Korvanta.exe", 5000000); },
       "Cannot install Korvanta.exe: damaged entry: less data than its declared size"},
      {"declared size far larger, stored",
       [](ZipBuilder& z) { z.Uncompressed().File("Korvanta.exe", std::string(5000, 'n')); },
       [](const std::string& a) { SetDeclaredSize(a, "Korvanta.exe", 5000000); },
       "Cannot install Korvanta.exe: damaged entry: Zip archive inconsistent"},
      {"declared size smaller than the data",
       [](ZipBuilder& z) { z.File("Korvanta.exe", std::string(5000, 'n')); },
       [](const std::string& a) { SetDeclaredSize(a, "Korvanta.exe", 10); },
       "Cannot install Korvanta.exe: damaged entry: more data than its declared size"},
      {"the later of two duplicates is damaged",
       [](ZipBuilder& z) { z.Uncompressed().File("target", "first copy").File("targex", "DAMAGED second copy"); },
       [](const std::string& a) {
         RenameEntries(a, "targex", "target");
         FlipFirstByteOf(a, "DAMAGED");
       },
       "Cannot install target: damaged entry: CRC error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    extractor_.setFileName(u"");
    fs::remove_all(root_);
    fs::create_directories(In("blocked/inside"));
    fs::create_directories(outside);
#ifndef _WIN32
    fs::create_directory_symlink(outside, In("linked"));
#endif
    Write(In("plain"), "a file");
    Write(In("Korvanta.exe"), "old client", 0755);
    Write(In("version.txt"), "0.2\r\n", 0600);
    const auto before = Snapshot(install_);
    ZipBuilder zip(archive_);
    zip.File("version.txt", "0.3\r\n").File("new/deep/file.txt", "new").File("client.cfg", "cfg").Folder("empty/");
    c.bad(zip);
    zip.File("after.txt", "after");
    zip.Write();
    if (c.damage) c.damage(archive_);

    EXPECT_EQ(ExtractError(), c.error);

    EXPECT_EQ(Snapshot(install_), before);
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

TEST_F(ZipExtractorTest, ZipSlipDotDotEntryIsNeverWritten) {
  fs::create_directory(In("sub"));
  ZipBuilder(archive_)
      .File("../escape.txt", "x")
      .File("sub/../../escape.txt", "x")
      .File("..\\escape.txt", "x")
      .File("sub\\..\\..\\escape.txt", "x")
      .File("sub/../inside.txt", "x")  // stays inside, but a ".." part is refused all the same
      .File("ok.txt", "fine")
      .Write();

  const ExtractSummary summary = Extract();

  EXPECT_EQ(summary.skipped, 5);
  EXPECT_EQ(Read(In("ok.txt")), "fine");
  EXPECT_EQ(Tree(root_), (std::set<std::string>{"Update.zip", "install", "install/sub", "install/ok.txt"}));
}

TEST_F(ZipExtractorTest, AbsolutePathEntryIsNeverWritten) {
  const std::string target = root_ + "/absolute.txt";
  ZipBuilder(archive_)
      .File(target, "x")
      .File("\\" + target.substr(1), "x")
      .File("C:/absolute.txt", "x")
      .File("C:absolute.txt", "x")
      .File("ok.txt", "fine")
      .Write();

  const ExtractSummary summary = Extract();

  EXPECT_EQ(summary.skipped, 4);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(Tree(root_), (std::set<std::string>{"Update.zip", "install", "install/ok.txt"}));
}

TEST_F(ZipExtractorTest, SymlinkEntryIsNeverCreatedNorWrittenThrough) {
  const std::string outside = root_ + "/outside";
  fs::create_directory(outside);
  ZipBuilder(archive_).Symlink("link", outside).File("link/evil.txt", "x").Write();

  const ExtractSummary summary = Extract();

  EXPECT_EQ(summary.skipped, 1);
  EXPECT_FALSE(fs::is_symlink(In("link")));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(Read(In("link/evil.txt")), "x");  // a plain folder inside the installation
}

#ifndef _WIN32  // Wine makes no symbolic link (WindowsInstallTest has the junction)
TEST_F(ZipExtractorTest, SymlinkedFolderInTheInstallationIsNeverFollowed) {
  const std::string outside = root_ + "/outside";
  fs::create_directory(outside);
  fs::create_directory_symlink(outside, In("linked"));
  ZipBuilder(archive_).File("linked/evil.txt", "x").Folder("linked/made/").Write();

  EXPECT_EQ(ExtractError(), "Cannot install linked/evil.txt: Not a directory");
  EXPECT_TRUE(fs::is_empty(outside));
  ZipBuilder(archive_).Folder("linked/made/").Write();
  EXPECT_EQ(ExtractError(), "Cannot install linked/made: Not a directory");
  EXPECT_TRUE(fs::is_empty(outside));
}
#endif

#ifndef _WIN32  // Wine makes no symbolic link
TEST_F(ZipExtractorTest, SymlinkAtTheTargetIsReplacedNotFollowed) {
  const std::string victim = root_ + "/victim.txt";
  Write(victim, "victim", 0600);
  fs::create_symlink(victim, In("client.cfg"));
  ZipBuilder(archive_).File("client.cfg", "new").Write();

  Extract();

  EXPECT_FALSE(fs::is_symlink(In("client.cfg")));
  EXPECT_EQ(Read(In("client.cfg")), "new");
  EXPECT_EQ(ModeOf(In("client.cfg")), 0644u);  // not the mode of the link's target
  EXPECT_EQ(Read(victim), "victim");
}
#endif


#ifndef _WIN32  // a file-size limit is a POSIX resource limit
// The extraction runs in a child whose file-size limit lies far below the bomb's real size but
// above its declared one: writing past the declared size would end the child with SIGXFSZ.
TEST_F(ZipExtractorTest, CompressionBombBeyondItsDeclaredSizeIsNeverWritten) {
  ZipBuilder(archive_).File("bomb.bin", std::string(4 << 20, '\0')).File("after.txt", "ok").Write();
  SetDeclaredSize(archive_, "bomb.bin", 1000);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{256 * 1024, 256 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    const bool expected = ExtractError() == "Cannot install bomb.bin: damaged entry: more data than its declared size" &&
                          Tree(install_).empty();
    ::_exit(expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(Tree(install_).empty());
}
#endif

// Later duplicates of an entry win, each written whole; names differing only in letter case or
// by trailing dots and blanks are the same file on the client's platform.
TEST_F(ZipExtractorTest, DuplicateEntriesInstallTheLaterOneWhole) {
  Write(In("target"), "old");
  ZipBuilder(archive_).File("target", "first copy").File("targex", "second copy, longer").Write();
  RenameEntries(archive_, "targex", "target");

  Extract();

  EXPECT_EQ(Read(In("target")), "second copy, longer");
  EXPECT_EQ(Tree(install_), std::set<std::string>{"target"});
}

#ifndef _WIN32  // a file-size limit is a POSIX resource limit
// A disk that fills part-way through the extraction: the entry that no longer fits fails the
// installation, and every file, the ones already staged included, is as it was.
TEST_F(ZipExtractorTest, DiskFullDuringAnEntryLeavesTheInstallationAsItWas) {
  Write(In("Korvanta.exe"), "old client");
  Write(In("version.txt"), "0.2.0.0\r\n");
  ZipBuilder(archive_)
      .File("readme.txt", "small enough")
      .Uncompressed()
      .File("Korvanta.exe", std::string(400 * 1024, 'N'))
      .File("version.txt", "0.3.0.0\r\n")
      .Write();
  const auto before = Snapshot(install_);

  const std::string outcome = korvanta::test::RunWithFileSizeLimit(128 * 1024, [&] {
    return ExtractError() == "Cannot install Korvanta.exe: File too large";
  });

  EXPECT_EQ(outcome, "passed");
  EXPECT_EQ(Snapshot(install_), before);
}
#endif

// Files shaped like the extractor's own temporary names are a player's or an earlier update's:
// they stay, and entries with such names install like any other.
TEST_F(ZipExtractorTest, FilesNamedLikeTemporariesAreLeftAloneOrInstalledLikeAnyOther) {
  fs::create_directories(In("data"));
  fs::create_directories(In(".folder.korvanta-abcdef"));
  const std::vector<std::string> players = {".Korvanta.exe.korvanta-Ab3xYz", "data/.notes.korvanta-backup",
                                            "data/.pack.pak.korvanta-000000", ".folder.korvanta-abcdef/x"};
  for (const std::string& name : players) Write(In(name), "player's " + name);
  Write(In(".cfg.korvanta-backup"), "old shipped");
  ZipBuilder(archive_)
      .File("Korvanta.exe", "new")
      .File("data/pack.pak", "new")
      .File(".cfg.korvanta-backup", "new shipped")
      .File("./.korvanta-t", "entry")
      .File("..korvanta-xt", "entry")
      .Write();

  Extract();

  for (const std::string& name : players) EXPECT_EQ(Read(In(name)), "player's " + name) << name;
  EXPECT_EQ(Read(In(".cfg.korvanta-backup")), "new shipped");
  EXPECT_EQ(Read(In(".korvanta-t")), "entry");
  EXPECT_EQ(Read(In("..korvanta-xt")), "entry");
  EXPECT_EQ(Tree(install_).size(), players.size() + 7) << "nothing else, no private folder left";
}

// The client's platform finds names whatever their ASCII letter case and drops trailing dots and
// blanks: an entry replaces the installed file or folder it names there, under its installed
// spelling, instead of making a second one beside it.
TEST_F(ZipExtractorTest, EntriesReplaceWhatTheClientsPlatformSeesUnderTheirName) {
  const struct {
    const char* why;
    std::vector<std::string> installed;  // files, "old" in each
    std::vector<std::pair<std::string, std::string>> entries;
    std::set<std::string> tree;
    std::string changed, content;  // the file that holds the new content afterwards
  } cases[] = {
      {"file in another case", {"Korvanta.exe"}, {{"KORVANTA.EXE", "new"}}, {"Korvanta.exe"}, "Korvanta.exe", "new"},
      {"folder in another case", {"data/a"}, {{"Data/a", "new"}}, {"data", "data/a"}, "data/a", "new"},
      {"both, deeper", {"Maps/Harbour/h.map"}, {{"maps/HARBOUR/H.MAP", "new"}}, {"Maps", "Maps/Harbour", "Maps/Harbour/h.map"},
       "Maps/Harbour/h.map", "new"},
      {"trailing dots and blanks", {"readme.txt"}, {{"readme.txt. .", "new"}}, {"readme.txt"}, "readme.txt", "new"},
      {"trailing dots of a folder", {"docs/a"}, {{"docs../a", "new"}}, {"docs", "docs/a"}, "docs/a", "new"},
      {"two new entries, one file", {}, {{"New/a", "first"}, {"NEW/A", "second"}}, {"New", "New/a"}, "New/a", "second"},
#ifndef _WIN32  // Windows' own names ignore the case of every letter
      {"non-ASCII letters are different names", {"\u00e4.txt"}, {{"\u00c4.txt", "new"}}, {"\u00e4.txt", "\u00c4.txt"},
       "\u00c4.txt", "new"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(install_);
    fs::create_directory(install_);
    for (const std::string& name : c.installed) {
      fs::create_directories(P(In(name)).parent_path());
      Write(In(name), "old");
    }
    ZipBuilder zip(archive_);
    for (const auto& [name, data] : c.entries) zip.File(name, data);
    zip.Write();

    Extract();

    EXPECT_EQ(Tree(install_), c.tree);
    EXPECT_EQ(Read(In(c.changed)), c.content);
  }
}

// Entries that must never be written, whatever the rest of the archive, are skipped; the rest installs.
TEST_F(ZipExtractorTest, EntriesOfOnlyDotsOrIntoThePrivateFolderAreRefused) {
  ZipBuilder(archive_)
      .File(". ./x", "x")
      .File("a/.../x", "x")
      .File(".korvanta-install/journal", "forged")
      .File(".KORVANTA-INSTALL./x", "forged")
      .File("ok.txt", "fine")
      .Write();

  const ExtractSummary summary = Extract();

  EXPECT_EQ(summary.skipped, 4);
  EXPECT_EQ(summary.installed, 1);
  EXPECT_EQ(Tree(install_), std::set<std::string>{"ok.txt"});
}

// A file system without room for the staged entries beside the old files changes nothing.
TEST_F(ZipExtractorTest, NotEnoughRoomChangesNothing) {
  class SmallDisk : public InstallFileOps {
   public:
    int FstatVfs(int fd, FileSystemSpace* info) override {
      const int result = InstallFileOps::FstatVfs(fd, info);
      info->f_frsize = 4096;
      info->f_bavail = free / 4096;
      return result;
    }
    unsigned long free = 0;
  } disk;
  extractor_.setFileOps(&disk);
  Write(In("big.pak"), std::string(100, 'o'));
  ZipBuilder(archive_).File("big.pak", std::string(5 << 20, 'n')).File("version.txt", "0.3").Write();
  const auto before = Snapshot(install_);

  const struct {
    unsigned long free;
    std::string error;
  } cases[] = {
      // 5 MiB and a block, and the margin: the need rounded up, the free space down.
      {2 << 20, "Not enough disk space: 8 MB more needed (9.1 MB needed, 2.0 MB free)"},
      {(9 << 20) - 1, "Not enough disk space: 1 MB more needed (9.1 MB needed, 8.9 MB free)"},
      {(9 << 20) + 4096, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.free);
    disk.free = c.free;
    EXPECT_EQ(ExtractError(), c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(Snapshot(install_), before);
    }
  }
  EXPECT_EQ(Read(In("big.pak")), std::string(5 << 20, 'n'));
}

TEST_F(ZipExtractorTest, ProgressReportsEachEntryThenOneHundred) {
  ZipBuilder(archive_).File("a", "1").File("b", "2").File("../c", "3").Write();
  std::vector<int> seen;
  extractor_.setProgressCallback([&](int percent) { seen.push_back(percent); });

  Extract();

  EXPECT_EQ(seen, (std::vector<int>{33, 66, 100, 100}));
}

TEST_F(ZipExtractorTest, MessagesAreHandledInsideALargeEntryAndDuringTheCommit) {
  // 1 MiB is 16 chunks of 64 KiB: 15 passes inside it; an entry of one chunk needs none of its own.
  const std::string large(1 << 20, 'x');
  ZipBuilder(archive_).File("small", "s").File("data/big.pak", large).File("tail", "t").Write();
  std::vector<std::string> seen;
  extractor_.setProgressCallback([&](int percent) { seen.push_back(std::to_string(percent)); });
  extractor_.setMessageCallback([&] { seen.push_back("m"); });

  Extract();

  const auto first = std::find(seen.begin(), seen.end(), "33");
  const auto second = std::find(seen.begin(), seen.end(), "66");
  ASSERT_NE(first, seen.end());
  ASSERT_NE(second, seen.end());
  EXPECT_EQ(std::count(seen.begin(), first, "m"), 0) << "a one-chunk entry";
  EXPECT_EQ(std::count(first, second, "m"), 15);
  // After the last entry: the waits for the disk (as many as are left), then each of the three
  // files put in place and its old copy removed.
  const auto last = std::find(second, seen.end(), "100");
  ASSERT_NE(last, seen.end());
  EXPECT_GE(std::count(last, seen.end(), "m"), 6);
  // The progress of each entry is as it was: the message passes only come between.
  std::vector<std::string> progress;
  std::copy_if(seen.begin(), seen.end(), std::back_inserter(progress), [](const std::string& e) { return e != "m"; });
  EXPECT_EQ(progress, (std::vector<std::string>{"33", "66", "100", "100"}));
  EXPECT_EQ(Read(In("data/big.pak")), large);
}

// Left for later, the old copies of the replaced files stay beside the new ones until
// RemoveOldCopies() or the next extraction removes them; the new files are in place meanwhile.
// The removal touches nothing else: a folder the started program removed meanwhile undoes nothing.
TEST_F(ZipExtractorTest, OldCopiesLeftForLaterGoWithRemoveOldCopiesOrTheNextExtraction) {
  enum class Then { kRemoveOldCopies, kNextExtraction, kFolderGoneFirst };
  std::vector<Then> cases{Then::kRemoveOldCopies, Then::kNextExtraction};
#ifndef _WIN32  // on Windows no other program removes a folder while the install holds it open
  cases.push_back(Then::kFolderGoneFirst);
#endif
  for (const Then then : cases) {
    SCOPED_TRACE(static_cast<int>(then));
    fs::remove_all(P(install_));
    fs::create_directories(P(In("data")));
    Write(In("version.txt"), "0.2");
    Write(In("data/game.pak"), "old pack");
    ZipBuilder(archive_).File("version.txt", "0.3").File("data/game.pak", "new pack").Write();
    extractor_.setRemoveOldCopiesLater(true);

    Extract();

    EXPECT_EQ(Read(In("version.txt")), "0.3");
    EXPECT_EQ(Read(In("data/game.pak")), "new pack");
    EXPECT_TRUE(fs::exists(P(In(std::string(kInstallFolderName) + "/journal"))));
    EXPECT_GT(Tree(install_).size(), 4u) << "the old copies are still there";

    std::set<std::string> expected{"data", "data/game.pak", "version.txt"};
    switch (then) {
      case Then::kRemoveOldCopies:
        extractor_.RemoveOldCopies();
        break;
      case Then::kNextExtraction:
        extractor_.setRemoveOldCopiesLater(false);
        ZipBuilder(archive_).File("version.txt", "0.4").Write();
        Extract();
        break;
      case Then::kFolderGoneFirst:
        fs::remove_all(P(In("data")));
        extractor_.RemoveOldCopies();
        expected = {"version.txt"};
        break;
    }

    EXPECT_EQ(Read(In("version.txt")), then == Then::kNextExtraction ? "0.4" : "0.3");
    EXPECT_EQ(Tree(install_), expected);
    extractor_.setRemoveOldCopiesLater(false);
  }
}

TEST_F(ZipExtractorTest, MaskAndPathSettingsChooseWhatIsWritten) {
  ZipBuilder(archive_)
      .File("docs/readme.txt", "r")
      .File("bin/Korvanta.exe", "k")
      .Folder("docs/empty/")
      .File("new/deep/notes.txt", "n")
      .Write();

  EXPECT_EQ(Extract(u"DOCS/*.TXT").installed, 1);
  EXPECT_EQ(Tree(install_), (std::set<std::string>{"docs", "docs/readme.txt"}));

  fs::remove_all(install_);
  fs::create_directory(install_);
  extractor_.setRestorePaths(false);
  Extract();
  EXPECT_EQ(Tree(install_), (std::set<std::string>{"readme.txt", "Korvanta.exe", "notes.txt"}));

  fs::remove_all(install_);
  fs::create_directories(In("docs"));
  extractor_.setRestorePaths(true);
  extractor_.setCreateFolders(false);
  EXPECT_EQ(ExtractError(), "Cannot install bin/Korvanta.exe: No such file or directory");
  EXPECT_EQ(Tree(install_), (std::set<std::string>{"docs"}));
  EXPECT_EQ(Extract(u"docs/*.txt").installed, 1);
  EXPECT_EQ(Tree(install_), (std::set<std::string>{"docs", "docs/readme.txt"}));
}

TEST(FileMask, WildcardsMatchAcrossFoldersIgnoringAsciiCase) {
  const struct {
    std::u16string path, mask;
    bool matches;
  } cases[] = {
      {u"a/b/c.txt", u"*", true},        {u"", u"*", true},
      {u"a/b/c.txt", u"*.txt", true},    {u"a/b/c.txt", u"a\\*", true},
      {u"C.TXT", u"c.txt", true},        {u"c.txt", u"?.txt", true},
      {u"cc.txt", u"?.txt", false},      {u"c.txt.bak", u"*.txt", false},
      {u"abcabd", u"*abd", true},        {u"\u00C4.txt", u"\u00E4.txt", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchesFileMask(c.path, c.mask), c.matches) << ToUtf8(c.path) << " ~ " << ToUtf8(c.mask);
}

// Sets a field of the entry's local header and of its central directory header (offsets counted
// from each header's signature) to `value`, `width` bytes little-endian.
void PatchHeaders(const std::string& archive, const std::string& name, std::size_t localAt, std::size_t centralAt,
                  std::uint32_t value, std::size_t width) {
  std::ifstream in(archive, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  int patched = 0;
  for (const auto& [signature, fieldAt, nameAt] :
       {std::tuple{std::string("PK\x03\x04", 4), localAt, std::size_t{30}},
        std::tuple{std::string("PK\x01\x02", 4), centralAt, std::size_t{46}}}) {
    for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 4)) {
      if (bytes.compare(at + nameAt, name.size(), name) != 0) continue;
      for (std::size_t i = 0; i < width; ++i) bytes[at + fieldAt + i] = static_cast<char>(value >> (8 * i));
      ++patched;
    }
  }
  ASSERT_EQ(patched, 2) << name;
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
}

// The reader's own limits: what it cannot inflate is named, damaged compressed data is caught, and
// a name without the UTF-8 flag that is not UTF-8 is read as code page 437, as archivers meant it.
TEST_F(ZipExtractorTest, EntriesTheReaderCannotInflateAreNamedAndLegacyNamesRead) {
  const struct {
    const char* why;
    std::function<void(const std::string& archive)> damage;
    std::string error;
  } cases[] = {
      {"a method other than stored or deflated",  // 12: bzip2
       [](const std::string& a) { PatchHeaders(a, "k.bin", 8, 10, 12, 2); },
       "Cannot install k.bin: Compression method not supported"},
      {"deflated data cut short", [](const std::string& a) { PatchHeaders(a, "k.bin", 18, 20, 40, 4); },
       "Cannot install k.bin: damaged entry: Compressed data invalid"},
      {"a directory that points beside the local header",  // local: the version needed, harmless
       [](const std::string& a) { PatchHeaders(a, "k.bin", 4, 42, 1, 2); },
       "Cannot install k.bin: Zip archive inconsistent"},
  };
  std::string varied;
  for (int i = 0; i < 20000; ++i) varied += std::to_string(i * 7919 % 10007) + ' ';
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ZipBuilder(archive_).File("a.txt", "a").File("k.bin", varied).Write();
    c.damage(archive_);
    EXPECT_EQ(ExtractError(), c.error);
    EXPECT_EQ(Tree(install_), std::set<std::string>{});
  }

  ZipBuilder(archive_).File("caf\x82.txt", "legacy").File("na\xC3\xAFve.txt", "utf-8").Write();
  Extract();
  EXPECT_EQ(Read(In("caf\xC3\xA9.txt")), "legacy");
  EXPECT_EQ(Read(In("na\xC3\xAFve.txt")), "utf-8");
}

TEST_F(ZipExtractorTest, UnusableArchivesRaiseTheirErrors) {
  const auto errorOf = [&](const std::string& path) -> std::u16string {
    try {
      extractor_.setFileName(FromUtf8(path));
    } catch (const EArchiveError& e) {
      return e.Message();
    }
    return u"";
  };
  const std::string empty = root_ + "/empty.zip", page = root_ + "/page.zip";
  const std::string cut = root_ + "/cut.zip", broken = root_ + "/broken.zip";
  Write(empty, "");
  Write(page, "<html><body>404 Not Found</body></html>\n");
  for (const std::string& path : {cut, broken})
    ZipBuilder(path).File("a.txt", std::string(5000, 'a')).File("b.txt", "b").Write();
  CutShort(cut, fs::file_size(cut) / 2);
  BreakCentralDirectory(broken);

  const struct {
    std::string path;
    std::u16string error;
  } cases[] = {
      {root_ + "/missing.zip", u"File not found"},
      {install_, u"File not found"},
      {empty, u"Invalid Stream"},
      {page, u"Unhandled Archive Type"},
      {cut, u"Damaged archive: the archive's directory is missing or damaged"},
      {broken, u"Damaged archive: Zip archive inconsistent"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.path), c.error) << c.path;

  // A failed open leaves no archive behind; the empty name just closes.
  EXPECT_EQ(extractor_.fileName(), u"");
  EXPECT_THROW(extractor_.ExtractFiles(u"*"), EArchiveError);
  ZipBuilder(archive_).File("a.txt", "a").Write();
  extractor_.setFileName(FromUtf8(archive_));
  EXPECT_EQ(extractor_.fileName(), FromUtf8(archive_));
  EXPECT_NO_THROW(extractor_.setFileName(u""));
  EXPECT_EQ(extractor_.fileName(), u"");
}

}  // namespace

namespace {

// The central record of a file an archiver on Unix writes, with this mode; no mode at all for 0.
EntryBeside Beside(const std::string& name, const std::string& file, std::uint64_t size, unsigned mode) {
  EntryBeside e;
  e.name = name;
  e.file = FromUtf8(file);
  e.size = size;
  if (mode) {
    e.madeBy = (3 << 8) | 20;
    e.externalAttributes = static_cast<std::uint32_t>(0100000 | mode) << 16;
  } else {
    e.madeBy = 20;  // MS-DOS: no mode
  }
  return e;
}

// The file's identity, to tell a hard link from a copy; {0, 0} when it cannot be had.
std::pair<std::uint64_t, std::uint64_t> IdentityOf(const std::string& path) {
  UniqueFd folder(OpenBaseFolder(fs::path(path).parent_path().string()));
  FileStat info{};
  if (!folder || SystemFileOps().FstatAt(folder.get(), fs::path(path).filename().string().c_str(), &info,
                                         AT_SYMLINK_NOFOLLOW) != 0)
    return {0, 0};
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

}  // namespace

// Entries beside the archive install with its own, as if it held them: their stored paths, modes
// (from the record, else the replaced file's), folders made, progress; each file beside becomes
// the installed file by a hard link, and no room is asked for it.
TEST_F(ZipExtractorTest, EntriesBesideTheArchiveInstallAsHardLinksWithItsEntries) {
  const std::string beside = root_ + "/Update.zip.entries";
  fs::create_directory(P(beside));
  const std::string pack(300000, 'P'), music = "music";
  Write(beside + "/0", pack, 0600);
  Write(beside + "/1", music, 0600);
  Write(beside + "/2", "never asked for", 0600);
  fs::create_directory(P(In("assets")));
  Write(In("assets/game.pak"), "old pack", 0644);
  Write(In("music.ogg"), "old music", 0640);
  ZipBuilder(archive_).File("version.txt", "0.3").Write();
  extractor_.setEntriesBeside({Beside("assets/game.pak", beside + "/0", pack.size(), 0755),
                               Beside("new/music.ogg", beside + "/1", music.size(), 0),
                               Beside("skipped/../../escape", beside + "/2", 15, 0644)});
  std::vector<int> seen;
  extractor_.setProgressCallback([&](int percent) { seen.push_back(percent); });
  // Less free space than the linked pack: it takes none.
  class SmallDisk : public InstallFileOps {
   public:
    int FstatVfs(int fd, FileSystemSpace* info) override {
      const int result = InstallFileOps::FstatVfs(fd, info);
      info->f_frsize = 4096;
      info->f_bavail = ((4 << 20) + 65536) / 4096;
      return result;
    }
  } disk;
  extractor_.setFileOps(&disk);

  const ExtractSummary summary = Extract();

  EXPECT_EQ(summary.installed, 3);
  EXPECT_EQ(summary.skipped, 1);
  EXPECT_EQ(seen, (std::vector<int>{25, 50, 75, 100, 100}));
  EXPECT_EQ(Read(In("version.txt")), "0.3");
  EXPECT_EQ(Read(In("assets/game.pak")), pack);
  EXPECT_EQ(Read(In("new/music.ogg")), music);
  EXPECT_EQ(IdentityOf(In("assets/game.pak")), IdentityOf(beside + "/0")) << "copied, not linked";
#ifndef _WIN32  // Windows keeps no POSIX mode
  EXPECT_EQ(ModeOf(In("assets/game.pak")), 0755u);
  EXPECT_EQ(ModeOf(In("new/music.ogg")), 0644u);  // new, no mode in its record
#endif
  EXPECT_EQ(Tree(install_), (std::set<std::string>{"version.txt", "assets", "assets/game.pak", "music.ogg", "new",
                                                   "new/music.ogg"}));
  EXPECT_EQ(Read(beside + "/2"), "never asked for");
  EXPECT_FALSE(fs::exists(P(root_ + "/escape")));

  // A mask chooses among them as among the archive's entries.
  extractor_.setEntriesBeside({Beside("assets/game.pak", beside + "/1", music.size(), 0644)});
  EXPECT_EQ(Extract(u"*.txt").installed, 1);
  EXPECT_EQ(Read(In("assets/game.pak")), pack);
}

// A file beside that is not the entry it is listed as, or a failure after one was linked, installs
// nothing, and the files beside stay as they were.
TEST_F(ZipExtractorTest, AnEntryBesideThatCannotBeInstalledLeavesTheInstallationAndItsFileAsTheyWere) {
  const std::string beside = root_ + "/Update.zip.entries";
  const std::string pack(100000, 'P');
  const struct {
    const char* why;
    std::function<void()> spoil;
    std::vector<EntryBeside> entries;
    std::string error;
  } cases[] = {
      {"the file is missing", [] {}, {Beside("assets/game.pak", beside + "/2", pack.size(), 0644)},
       "Cannot install assets/game.pak: its file beside the update cannot be opened: No such file or directory"},
      {"the file is shorter", [] {}, {Beside("assets/game.pak", beside + "/0", pack.size() + 1, 0644)},
       "Cannot install assets/game.pak: its file beside the update holds 100000 bytes instead of 100001"},
      {"a folder stands there", [&] { fs::create_directory(P(beside + "/folder")); },
       {Beside("assets/game.pak", beside + "/folder", 0, 0644)},
       "Cannot install assets/game.pak: its file beside the update is not a regular file"},
#ifndef _WIN32  // Wine makes no symbolic link
      {"a symbolic link stands there", [&] { fs::create_symlink(P(beside + "/0"), P(beside + "/link")); },
       {Beside("assets/game.pak", beside + "/link", pack.size(), 0644)},
       "Cannot install assets/game.pak: its file beside the update is a symbolic link"},
#endif
      {"the second cannot be put in place after the first was linked", [] {},
       {Beside("assets/game.pak", beside + "/0", pack.size(), 0644),
        Beside("blocked", beside + "/1", 5, 0644)},
       "Cannot install blocked: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    extractor_.setFileName(u"");
    fs::remove_all(P(root_));
    fs::create_directories(P(In("assets")));
    fs::create_directories(P(In("blocked")));
    fs::create_directory(P(beside));
    Write(beside + "/0", pack, 0600);
    Write(beside + "/1", "small", 0600);
    Write(In("assets/game.pak"), "old pack", 0644);
    ZipBuilder(archive_).File("version.txt", "0.3").Write();
    c.spoil();
    const auto before = Snapshot(install_);
    const auto besideBefore = Tree(beside);
    extractor_.setEntriesBeside(c.entries);

    EXPECT_EQ(ExtractError(), c.error);

    EXPECT_EQ(Snapshot(install_), before);
    // Their names and bytes; the mode set on a linked file is set on the file beside too.
    EXPECT_EQ(Tree(beside), besideBefore);
    EXPECT_EQ(Read(beside + "/0"), pack);
  }
}

// Where the file system refuses the link, the bytes are copied; any other failure of the link
// fails the installation.
TEST_F(ZipExtractorTest, ARefusedLinkCopiesTheEntryBeside) {
  class NoLinks : public InstallFileOps {
   public:
    int LinkAt(int fromDirFd, const char* from, int toDirFd, const char* to) override {
      if (std::string_view(from) == "0") {
        errno = error;
        return -1;
      }
      return InstallFileOps::LinkAt(fromDirFd, from, toDirFd, to);
    }
    int error = 0;
  } ops;
  extractor_.setFileOps(&ops);
  const std::string beside = root_ + "/Update.zip.entries";
  fs::create_directory(P(beside));
  const std::string pack(200000, 'Q');  // several chunks
  Write(beside + "/0", pack, 0600);
  Write(In("game.pak"), "old pack", 0644);
  ZipBuilder(archive_).File("version.txt", "0.3").Write();
  extractor_.setEntriesBeside({Beside("game.pak", beside + "/0", pack.size(), 0755)});
  const struct {
    int error;
    bool copied;
  } cases[] = {{EXDEV, true}, {EPERM, true}, {EMLINK, true}, {EOPNOTSUPP, true}, {EIO, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(SystemErrorText(c.error));
    Write(In("game.pak"), "old pack", 0644);
    const auto before = Snapshot(install_);
    ops.error = c.error;
    if (c.copied) {
      EXPECT_EQ(ExtractError(), "");
      EXPECT_EQ(Read(In("game.pak")), pack);
      EXPECT_NE(IdentityOf(In("game.pak")), IdentityOf(beside + "/0"));
#ifndef _WIN32
      EXPECT_EQ(ModeOf(In("game.pak")), 0755u);
      EXPECT_EQ(ModeOf(beside + "/0"), 0600u) << "the copy's mode went to the file beside";
#endif
    } else {
      EXPECT_EQ(ExtractError(), "Cannot install game.pak: " + SystemErrorText(c.error));
      EXPECT_EQ(Snapshot(install_), before);
    }
    EXPECT_EQ(Read(beside + "/0"), pack);
  }
}

#ifndef _WIN32  // Wine makes no symbolic link
// The folder of the entries beside goes with its files; a link planted under its name goes itself,
// and nothing it leads to is touched.
TEST_F(ZipExtractorTest, RemovingTheEntriesBesideNeverFollowsALink) {
  const std::string update = root_ + "/Update.zip", folder = root_ + "/Update.zip.entries";
  EXPECT_TRUE(RemoveEntriesBeside(FromUtf8(update))) << "nothing there";
  fs::create_directory(P(folder));
  Write(folder + "/0", "rebuilt");
  Write(folder + "/.0.korvanta-download-AbCdEf", "half written");
  EXPECT_TRUE(RemoveEntriesBeside(FromUtf8(update)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(P(folder))));

  const std::string elsewhere = root_ + "/elsewhere";
  fs::create_directory(P(elsewhere));
  Write(elsewhere + "/keep", "a player's");
  fs::create_directory_symlink(P(elsewhere), P(folder));
  EXPECT_TRUE(RemoveEntriesBeside(FromUtf8(update)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(P(folder))));
  EXPECT_EQ(Read(elsewhere + "/keep"), "a player's");
  EXPECT_TRUE(RemoveEntriesBeside(u"")) << "no update file";
}
#endif
