// The update file's writer, the partial download's records and the program's small files on
// Win32, against the real file system (under Wine in the test run).
#include "FileSystem.h"
#include "FileWriter.h"
#include "HashCache.h"
#include "PartialDownload.h"
#include "WinTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace korvanta::platform {
namespace {

using test::ScratchFolder;
using test::U16;

// Builds the Win32 path that the raw calls and the streams take. The component's own calls get the
// same folder as U16 text instead.
std::wstring Join(const std::wstring& folder, const std::wstring& name) { return folder + L"\\" + name; }

// Binary mode keeps CRLF bytes as they are. A file that cannot be opened yields an empty string,
// the same as an empty file.
std::string Read(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream is a temporary, so it is closed, and its bytes are in the file, before the next
// statement runs.
void Write(const std::wstring& path, const std::string& bytes) {
  std::ofstream(std::filesystem::path(path), std::ios::binary) << bytes;
}

// Any name that has attributes counts, so this is true for folders as well as files.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A name of ASCII letters as a wide string.
std::wstring W(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Views the string's bytes in the writer's pointer type without copying, so the pointer is valid
// only while the string lives.
const unsigned char* Bytes(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// The error a destination throws; 0 when it opens.
int DestinationError(const std::u16string& trusted, const std::u16string& below) {
  // Making a FileDestination either opens the folders on the way or throws std::system_error. Only
  // which of the two happens matters, so the object is dropped at once.
  try {
    FileDestination where(trusted, below);
    return 0;
  } catch (const std::system_error& e) {
    // The code's value is compared with errno constants in the cases below. Exceptions of any
    // other type escape and fail the test.
    return e.code().value();
  }
}

TEST(WindowsFileDestination, WalksEitherDelimiterAndNamesWhatCannotBeOpened) {
  ScratchFolder scratch;
  CreateDirectoryW(Join(scratch.path(), L"a").c_str(), nullptr);
  // Neither return value is checked. If making either folder failed, the destination on the next
  // lines would throw and fail the test there.
  CreateDirectoryW(Join(scratch.path(), L"a\\b\\").c_str(), nullptr);
  // A plain file, so that a path going on through it must fail with ENOTDIR rather than ENOENT.
  Write(Join(scratch.path(), L"file"), "x");

  // Both delimiters and a "." part in one path. All of them must be walked to reach a/b.
  const FileDestination where(U16(scratch.path()), u"a/b\\.\\Update.zip");
  // The name is the last part only, given back as narrow text.
  EXPECT_EQ(where.name(), "Update.zip");
  EXPECT_FALSE(where.NameIsLink());

  struct Case {
    std::u16string below;
    int error;
  } cases[] = {
      {u"a/b/", 0},
      {u"missing/Update.zip", ENOENT},
      {u"file/Update.zip", ENOTDIR},
      {u"a/../Update.zip", EINVAL},  // the verbatim paths take ".." literally: refused
  };
  // The failure message narrows each UTF-16 unit, which is enough for these ASCII paths.
  for (const Case& k : cases)
    EXPECT_EQ(DestinationError(U16(scratch.path()), k.below), k.error) << std::string(k.below.begin(), k.below.end());
  // The trusted folder is opened too, not assumed: if it is missing, the error is ENOENT.
  EXPECT_EQ(DestinationError(U16(Join(scratch.path(), L"missing")), u"Update.zip"), ENOENT);
}

TEST(WindowsFileDestination, ASymbolicLinkOnTheWayOrUnderTheNameIsRefused) {
  ScratchFolder scratch;
  const std::wstring real = Join(scratch.path(), L"real");
  CreateDirectoryW(real.c_str(), nullptr);
  const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  const std::wstring linked = Join(scratch.path(), L"linked");
  // Wine 8 answers the call without making a link: nothing to test there.
  if (!CreateSymbolicLinkW(linked.c_str(), real.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged) ||
      GetFileAttributesW(linked.c_str()) == INVALID_FILE_ATTRIBUTES ||
      !(GetFileAttributesW(linked.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "this system makes no symbolic links";
  // A folder link on the way is refused as a whole with ELOOP, rather than followed.
  EXPECT_EQ(DestinationError(U16(scratch.path()), u"linked/Update.zip"), ELOOP);
  Write(Join(real, L"target"), "kept");
  // The link is made inside the real folder, so the next destination walks no link and only its
  // last part is one.
  ASSERT_TRUE(CreateSymbolicLinkW(Join(real, L"Update.zip").c_str(), Join(real, L"target").c_str(), unprivileged));
  // A link under the name does not stop the destination from being made. It is only reported,
  // leaving each writer to decide.
  const FileDestination where(U16(scratch.path()), u"real/Update.zip");
  EXPECT_TRUE(where.NameIsLink());
  EXPECT_THROW(FileWriter(FileDestination(U16(scratch.path()), u"real/Update.zip"), WriteMode::kInPlace),
               std::system_error);
  // The target keeps its bytes, so the refusal came before any truncation through the link.
  EXPECT_EQ(Read(Join(real, L"target")), "kept");
}

// Larger than the writer's buffer, so both the buffered and the direct path write.
std::string Payload() {
  std::string bytes(600 * 1024, '\0');
  // Each byte depends on its offset, so a block written at the wrong place or twice shows as a
  // mismatch. For example, byte 40 is 280 % 251 = 29.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  return bytes;
}

TEST(WindowsFileWriter, InPlaceEmptiesAndWritesTheFileUnderTheName) {
  ScratchFolder scratch;
  const std::wstring file = Join(scratch.path(), L"Update.zip");
  // The old file is larger than the payload, so an in-place write that did not truncate would
  // leave an old tail after 600 KiB.
  Write(file, std::string(1000 * 1024, 'o'));
  const std::string payload = Payload();
  FileWriter writer(FileDestination(U16(scratch.path()), u"Update.zip"), WriteMode::kInPlace);
  EXPECT_EQ(Read(file), "");  // emptied when the writer is made
  // A small write and then a large one make the writer take both its buffered and its direct path
  // within one file.
  writer.Write(Bytes(payload), 10);
  writer.Write(Bytes(payload) + 10, payload.size() - 10);
  writer.Close();
  EXPECT_EQ(Read(file), payload);
  // Once closed, the writer refuses further writes with an exception rather than reopening.
  EXPECT_THROW(writer.Write(Bytes(payload), 1), std::system_error);
}

TEST(WindowsFileWriter, ATemporaryFileTakesTheNameOnlyOnCommit) {
  ScratchFolder scratch;
  const std::wstring file = Join(scratch.path(), L"Update.zip");
  Write(file, "old");
  {
    FileWriter writer(FileDestination(U16(scratch.path()), u"Update.zip"), WriteMode::kViaTemporary);
    writer.Write(Bytes("new"), 3);
    writer.Close();
    // Close alone leaves the old file under the name. Only Commit moves the new bytes there.
    EXPECT_EQ(Read(file), "old");
    EXPECT_EQ(Read(Join(scratch.path(), W(writer.TemporaryName()))), "new");
  }  // gone without Commit: the temporary file goes
  EXPECT_EQ(Read(file), "old");
  // The name is the only entry left, so destroying the writer without Commit removed its temporary
  // file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);

  FileWriter writer(FileDestination(U16(scratch.path()), u"Update.zip"), WriteMode::kViaTemporary);
  const std::string payload = Payload();
  writer.Write(Bytes(payload), payload.size());
  writer.Commit();
  // After Commit, no temporary file is left to name.
  EXPECT_EQ(writer.TemporaryName(), "");
  EXPECT_EQ(Read(file), payload);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.path()), {}), 1);
}

TEST(WindowsFileWriter, AResumableFileContinuesAtItsEndAndCanStartAgain) {
  ScratchFolder scratch;
  const std::u16string folder = U16(scratch.path());
  // A resumable writer keeps its bytes beside the name, under a dot-prefixed name with the partial
  // suffix.
  const std::wstring partial = Join(scratch.path(), L".Update.zip.korvanta-partial");
  {
    FileWriter writer(FileDestination(folder, u"Update.zip"), WriteMode::kResumable);
    // No partial file yet, so the download starts at byte 0.
    EXPECT_EQ(writer.ExistingBytes(), 0u);
    writer.Write(Bytes("first "), 6);
  }  // gone without Commit or Discard: the partial file stays for the next run
  EXPECT_EQ(Read(partial), "first ");

  FileWriter writer(FileDestination(folder, u"Update.zip"), WriteMode::kResumable);
  // The 6 bytes kept from the previous writer are reported, so a download can ask for the rest.
  EXPECT_EQ(writer.ExistingBytes(), 6u);
  std::string existing;
  // The callback may be called with several chunks, so each one is appended in order.
  writer.ReadExisting([&](const unsigned char* data, std::size_t count) {
    existing.append(reinterpret_cast<const char*>(data), count);
  });
  EXPECT_EQ(existing, "first ");
  writer.Write(Bytes("second"), 6);  // after reading back, writing goes on at the end
  writer.Close();
  EXPECT_EQ(Read(partial), "first second");

  FileWriter again(FileDestination(folder, u"Update.zip"), WriteMode::kResumable);
  // Restart drops the 12 existing bytes, so only "whole" ends up in the file.
  again.Restart();
  again.Write(Bytes("whole"), 5);
  again.Commit();
  EXPECT_EQ(Read(Join(scratch.path(), L"Update.zip")), "whole");
  // Commit moves the partial file onto the name, leaving no partial file behind.
  EXPECT_FALSE(Exists(partial));

  FileWriter dropped(FileDestination(folder, u"Other.zip"), WriteMode::kResumable);
  dropped.Write(Bytes("x"), 1);
  // Discard deletes the partial file instead of keeping it for a later run.
  dropped.Discard();
  EXPECT_FALSE(Exists(Join(scratch.path(), L".Other.zip.korvanta-partial")));
}

TEST(WindowsFileWriter, AFolderUnderTheNameIsNoFile) {
  ScratchFolder scratch;
  CreateDirectoryW(Join(scratch.path(), L"Update.zip").c_str(), nullptr);
  EXPECT_THROW(FileWriter(FileDestination(U16(scratch.path()), u"Update.zip"), WriteMode::kInPlace), std::system_error);
  // The resumable writer opens the partial file beside the name.
  CreateDirectoryW(Join(scratch.path(), L".Other.zip.korvanta-partial").c_str(), nullptr);
  // A folder standing where the partial file would go is refused as well.
  EXPECT_THROW(FileWriter(FileDestination(U16(scratch.path()), u"Other.zip"), WriteMode::kResumable),
               std::system_error);
}

TEST(WindowsFolderFiles, SmallFilesAreReadWholeAndReplacedWhole) {
  ScratchFolder scratch;
  const FileDestination where(U16(scratch.path()), u"x");
  const NativeFolder folder = where.folder();
  Write(Join(scratch.path(), L"cache"), "old");
  // A leftover under the temporary name must be overwritten, not block the replacement.
  Write(Join(scratch.path(), L"cache.new"), "leftover of a killed run");

  Replaced replaced = Replaced::kOld;
  // Replaced starts as kOld, so kNew afterwards shows that the call set it.
  ASSERT_TRUE(ReplaceSmallFile(folder, "cache", "cache.new", "new", {.durable = true}, &replaced));
  EXPECT_EQ(replaced, Replaced::kNew);
  EXPECT_EQ(ReadSmallRegularFile(folder, "cache", 100), "new");
  EXPECT_FALSE(Exists(Join(scratch.path(), L"cache.new")));

  CreateDirectoryW(Join(scratch.path(), L"folder").c_str(), nullptr);
  // The limit of 2 is below the file's 3 bytes, so the read gives nothing rather than a cut-off
  // prefix.
  EXPECT_EQ(ReadSmallRegularFile(folder, "cache", 2), std::nullopt);  // too large
  EXPECT_EQ(ReadSmallRegularFile(folder, "missing", 100), std::nullopt);
  // Only regular files are read. A folder under the name gives nullopt, as a missing name does.
  EXPECT_EQ(ReadSmallRegularFile(folder, "folder", 100), std::nullopt);
  EXPECT_EQ(RegularFileSize(folder, "cache"), 3u);
  EXPECT_EQ(RegularFileSize(folder, "folder"), std::nullopt);
  EXPECT_EQ(RegularFileSize(folder, "missing"), std::nullopt);
  // NameTaken is true for any entry, a folder included.
  EXPECT_TRUE(NameTaken(folder, "folder"));
  EXPECT_FALSE(NameTaken(folder, "missing"));

  // A folder under the name cannot be replaced by a file: the old state stays, nothing is left over.
  EXPECT_FALSE(ReplaceSmallFile(folder, "folder", "folder.new", "new", {}, &replaced));
  // Only kNew is ruled out, since the old state stays either way.
  EXPECT_NE(replaced, Replaced::kNew);
  EXPECT_FALSE(Exists(Join(scratch.path(), L"folder.new")));

  const std::optional<std::uint64_t> free = FreeSpace(folder);
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
}

TEST(WindowsFolderFiles, PartialRecordsAreWrittenReadAndSweptByTheirRecordOnly) {
  ScratchFolder scratch;
  const FileDestination where(U16(scratch.path()), u"x");
  const NativeFolder folder = where.folder();
  const std::string url = "http://updates.example/Update.zip";
  // With a maximum age of 100 below, the records saved at now - 10 are young enough and the one at
  // now - 1000 is too old.
  const std::int64_t now = 1'000'000;
  struct Case {
    const char* name;
    std::string url;
    std::int64_t savedAt;
    bool partialFile;
    bool kept;
  } cases[] = {
      {"current.zip", url, now - 10, true, true},
      {"other-address.zip", "http://elsewhere.example/Update.zip", now - 10, true, false},
      {"too-old.zip", url, now - 1000, true, false},
      {"file-lost.zip", url, now - 10, false, false},
  };
  for (const Case& k : cases) {
    // The fields are the address, the validator, the size 42 and the time of saving.
    WritePartialRecord(folder, k.name, {k.url, "\"etag\"", 42, k.savedAt});
    if (k.partialFile) Write(Join(scratch.path(), W(PartialFileName(k.name))), "part");
  }
  // A file that looks like a partial download but has no record of its own is never touched.
  Write(Join(scratch.path(), L".stray.zip.korvanta-partial"), "not ours");

  const std::optional<PartialRecord> read = ReadPartialRecord(folder, "current.zip");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->url, url);
  EXPECT_EQ(read->validator, "\"etag\"");
  EXPECT_EQ(read->size, 42);
  EXPECT_FALSE(ReadPartialRecord(folder, "missing.zip").has_value());

  // Returns the names whose records were swept: one of another address, one too old and one whose
  // partial file is gone.
  std::vector<std::string> removed = RemoveStalePartialDownloads(folder, url, now, 100);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"file-lost.zip", "other-address.zip", "too-old.zip"}));
  for (const Case& k : cases) {
    EXPECT_EQ(ReadPartialRecord(folder, k.name).has_value(), k.kept) << k.name;
    // A kept record keeps its partial file. A swept record takes its partial file with it.
    EXPECT_EQ(Exists(Join(scratch.path(), W(PartialFileName(k.name)))), k.kept && k.partialFile) << k.name;
  }
  // The stray file survives, since sweeping starts from records, not from partial files.
  EXPECT_TRUE(Exists(Join(scratch.path(), L".stray.zip.korvanta-partial")));

  // Removes both the record and the partial file of one name.
  RemovePartialDownload(folder, "current.zip");
  EXPECT_FALSE(ReadPartialRecord(folder, "current.zip").has_value());
  EXPECT_FALSE(Exists(Join(scratch.path(), L".current.zip.korvanta-partial")));
}

TEST(WindowsFolderFiles, TheHashCacheIsSavedInThePrivateFolderAndLoadedBack) {
  ScratchFolder scratch;
  const FileDestination where(U16(scratch.path()), u"x");
  const FileStamp stamp{42, 1'000, 2'000, 7};
  const std::string digest(64, 'a');
  const std::int64_t settled = 10 * kHashCacheSettleNs;  // long after the files' times

  // With no saved cache, loading gives an empty cache rather than failing.
  EXPECT_EQ(HashCache::Load(where.folder()).Find("bin/game.exe", stamp), std::nullopt);  // no cache yet
  HashCache cache;
  cache.Remember("bin/game.exe", stamp, digest);
  ASSERT_TRUE(cache.Save(where.folder(), settled));
  // The cache goes into the private .korvanta-install folder, which Save makes below the
  // destination folder.
  EXPECT_TRUE(Exists(Join(scratch.path(), L".korvanta-install\\hash-cache")));
  EXPECT_EQ(HashCache::Load(where.folder()).Find("bin/game.exe", stamp), digest);
  EXPECT_EQ(HashCache::Load(where.folder()).Find("bin/game.exe", FileStamp{42, 1'000, 2'000, 8}), std::nullopt);

  // Saved again over the first one, and a damaged cache is only an empty one.
  ASSERT_TRUE(HashCache().Save(where.folder(), settled));
  // The empty cache saved over the first one replaces it, so the earlier digest is gone.
  EXPECT_EQ(HashCache::Load(where.folder()).Find("bin/game.exe", stamp), std::nullopt);
  Write(Join(scratch.path(), L".korvanta-install\\hash-cache"), "not a cache\n");
  // A damaged file loads as an empty cache and only misses, with no error.
  EXPECT_EQ(HashCache::Load(where.folder()).Find("bin/game.exe", stamp), std::nullopt);
}

}  // namespace
}  // namespace korvanta::platform
