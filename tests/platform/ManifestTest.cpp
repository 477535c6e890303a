/*
 * Tests how zip archives become manifests and how manifests become small archives again.
 * DescribeArchive reads an archive into a Manifest: the byte range and SHA-256 digest of each
 * local record, the digest of each entry's content, and the range and digest of the central
 * directory. ManifestText and SignedManifestText write that Manifest as text, which ParseManifest
 * reads back and VerifyManifest checks against a public key and a version. ManifestRangeProblem
 * checks that the ranges can lie in the archive. RebuiltDirectory writes a central directory for a
 * chosen subset of records, so that those records laid end to end plus that directory form an
 * archive of their own. Each test works in its own temporary folder, and the results are checked
 * by libzip, Info-ZIP's unzip and ZipExtractor.
 */
#include "Manifest.h"

#include "ArchiveDescription.h"

#include "Signing.h"
#include "Text.h"
#include "ZipBuilder.h"
#include "ZipExtractor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>

namespace {

using namespace korvanta::platform;
using korvanta::publish::DescribeArchive;
namespace fs = std::filesystem;

// A path that does not open gives an empty stream, so it reads as an empty string rather than
// throwing.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& path, const std::string& bytes) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any test reads it back.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Gives the lowercase hex digest, the form the manifest's 64-character digest fields are compared
// with.
std::string Sha256Of(std::string_view bytes) {
  Sha256 hash;
  hash.Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hash.FinalHex();
}

std::string Slice(const std::string& bytes, ByteRange range) {
  // std::string::substr throws std::out_of_range when the offset is past the end and cuts a length
  // that runs past the end, so a bad range either throws or comes out short.
  return bytes.substr(static_cast<std::size_t>(range.offset), static_cast<std::size_t>(range.length));
}

// Every entry of an archive with its content, read by libzip, by default with its consistency checks
// on: a directory that disagrees with the local headers does not open. (Info-ZIP's archives fail
// those checks as written: their local and central extra fields differ.)
std::map<std::string, std::string> ZipContents(const fs::path& archive, int flags = ZIP_CHECKCONS) {
  int error = 0;
  // On failure libzip leaves its error code in error, which goes into the exception message.
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY | flags, &error);
  if (!zip) throw std::runtime_error("libzip cannot open " + archive.string() + ": error " + std::to_string(error));
  std::map<std::string, std::string> contents;
  // Entries are read in index order. Each one is opened, read to its end and closed before the
  // next.
  for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_file_t* file = zip_fopen_index(zip, index, 0);
    if (!file) throw std::runtime_error("libzip cannot read entry " + std::to_string(i));
    std::string data;
    char chunk[4096];
    zip_int64_t got = 0;
    while ((got = zip_fread(file, chunk, sizeof chunk)) > 0) data.append(chunk, static_cast<std::size_t>(got));
    zip_fclose(file);
    if (got < 0) throw std::runtime_error("libzip fails reading entry " + std::to_string(i));
    // ZIP_FL_ENC_RAW returns the name bytes as stored, so keys compare byte for byte with manifest
    // paths such as "name with blanks é.txt". A name that appears twice keeps the content of its
    // last entry.
    contents[zip_get_name(zip, index, ZIP_FL_ENC_RAW)] = data;
  }
  // The archive was opened read-only, so it is closed without writing anything back.
  zip_discard(zip);
  return contents;
}

// Each test gets a fresh folder, root_, which TearDown removes with everything the test wrote into
// it. archive_ is the default archive path inside that folder.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X's in place, so the pattern must be a writable array and not
    // a string literal.
    char pattern[] = "/tmp/korvanta-manifest-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    archive_ = root_ / "Update.zip";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Deflated and stored files, a folder, Unix modes and one file without Unix attributes.
  void WriteMixedArchive() {
    // The order of the calls fixes the entry indices the other tests use. Index 0 is the levels
    // file, deflated, and index 1 is the folder. Index 2 is readme.txt, which has no mode. Indices
    // 3 and 4 come after Uncompressed() and are stored, as the first test expects.
    ZipBuilder(archive_.string())
        .File("data/levels.txt", kLevels, 0644)
        .Folder("data/")
        .File("readme.txt", kReadme)
        .Uncompressed()
        .File("Korvanta.exe", "stored program bytes", 0755)
        .File("name with blanks é.txt", "", 0600)
        .Write();
  }

  // A small archive written by Info-ZIP's zip, or nothing when it is not installed. Written to a
  // pipe, zip cannot seek back: every file entry then carries a data descriptor after its data.
  // With -fz (to a file: piped, zip writes no ZIP64 end records for the markers it sets) every
  // header carries a ZIP64 extra field, and the archive ends with ZIP64 end records.
  static bool ZipToolInstalled() { return std::system("command -v zip >/dev/null 2>&1") == 0; }

  // True when the tool wrote the archive; a tool that is there and fails is a failure, not a skip.
  bool WriteZipToolArchive(const std::string& options, const fs::path& out) {
    const fs::path in = root_ / "zip-input";
    fs::create_directories(in / "sub");
    WriteAll(in / "a.txt", "hello\n");
    WriteAll(in / "sub" / "b.txt", kLevels);
    // This mode is what the describe test later expects to read back as S_IFREG | 0750 for a.txt.
    fs::permissions(in / "a.txt", fs::perms(0750));
    // The old output is removed so that zip writes a new archive rather than adding to an earlier
    // one.
    fs::remove(out);
    // With no options zip writes to standard output ("-") and cat copies the pipe to the file.
    // With options it writes the file itself, so it can seek.
    const std::string target = options.empty() ? "- . | cat > '" + out.string() + "'" : "'" + out.string() + "' .";
    // -X keeps zip from storing extra Unix attributes such as owner and times. -r takes in the sub
    // folder.
    const std::string command = "cd '" + in.string() + "' && zip -q -X -r " + options + " " + target;
    return std::system(command.c_str()) == 0;
  }

  // The chosen records laid end to end and the rebuilt directory: the small archive an updater writes.
  std::optional<std::string> Rebuild(const fs::path& from, const Manifest& m, const std::vector<std::size_t>& chosen,
                                     std::string* why) {
    // The whole archive is read once. Both the directory and the records are cut from these bytes
    // by the manifest's ranges.
    const std::string bytes = ReadAll(from);
    // On refusal this returns nothing and leaves the reason that RebuiltDirectory gave in why.
    auto end = RebuiltDirectory(Slice(bytes, m.directory), m, chosen, why);
    if (!end) return std::nullopt;
    std::string small;
    // Records are laid out in the order of chosen. Each record's new offset is the total length of
    // the ones before it, which is what the rebuilt directory has to name.
    for (std::size_t i : chosen) small += Slice(bytes, m.entries[i].record);
    // The directory with its end record goes right after the last record. With nothing chosen the
    // archive is that tail alone.
    return small + *end;
  }

  // The CRLF line end keeps the readme's text byte-exact through the deflated record.
  static inline const std::string kReadme = "Windows text, Windows text, Windows text, Windows text.\r\n";
  // Five hundred short, similar lines compress well, which the check that the deflated record is
  // smaller than its content relies on.
  static inline const std::string kLevels = [] {
    std::string text;
    for (int i = 0; i < 500; ++i) text += "level " + std::to_string(i) + " of the campaign\n";
    return text;
  }();
  fs::path root_, archive_;
};

// ---- DescribeArchive ----

// Every field of every entry, checked against the archive's bytes and the content put in.
void ExpectDescribes(const Manifest& m, const fs::path& archive, const std::map<std::string, std::string>& content) {
  // Digests are computed here from the archive's own bytes, so the manifest is checked against the
  // file and not against itself.
  const std::string bytes = ReadAll(archive);
  EXPECT_EQ(m.archiveSize, bytes.size());
  EXPECT_EQ(m.archiveSha256, Sha256Of(bytes));
  EXPECT_EQ(m.directorySha256, Sha256Of(Slice(bytes, m.directory)));
  EXPECT_EQ(ManifestRangeProblem(m), std::nullopt);
  ASSERT_EQ(m.entries.size(), content.size());
  // The first record must start at byte 0. Each later one must start where the one before it
  // ended, and the last must end where the directory begins.
  std::uint64_t expectedOffset = 0;
  for (const ManifestEntry& e : m.entries) {
    SCOPED_TRACE(e.path);
    // The records tile the archive up to its directory: nothing of an entry is left out.
    EXPECT_EQ(e.record.offset, expectedOffset);
    expectedOffset = e.record.end();
    // Each record must open with the local file header signature.
    EXPECT_EQ(Slice(bytes, e.record).substr(0, 4), std::string("PK\x03\x04", 4));
    EXPECT_EQ(e.recordSha256, Sha256Of(Slice(bytes, e.record)));
    // This is an ASSERT so that the content.at calls below never throw on an unknown path.
    ASSERT_TRUE(content.count(e.path));
    EXPECT_EQ(e.size, content.at(e.path).size());
    EXPECT_EQ(e.sha256, Sha256Of(content.at(e.path)));
  }
  EXPECT_EQ(expectedOffset, m.directory.offset);
}

TEST_F(ManifestTest, DescribesALibzipArchiveEntryByEntry) {
  WriteMixedArchive();
  const Manifest m = DescribeArchive(archive_.string(), "1.2.0.0");
  EXPECT_EQ(m.version, "1.2.0.0");
  ExpectDescribes(m, archive_,
                  {{"data/levels.txt", kLevels}, {"data/", ""}, {"readme.txt", kReadme},
                   {"Korvanta.exe", "stored program bytes"}, {"name with blanks é.txt", ""}});
  struct Expected {
    const char* path;
    std::uint16_t method;
    std::uint32_t mode;
  };
  // Mode 0 stands for an entry without Unix attributes. The folder was given no mode to
  // ZipBuilder, yet it is expected with 0755 directory bits.
  const Expected expected[] = {{"data/levels.txt", ZIP_CM_DEFLATE, S_IFREG | 0644},
                               {"data/", ZIP_CM_STORE, S_IFDIR | 0755},
                               {"readme.txt", ZIP_CM_DEFLATE, 0},  // no Unix attributes
                               {"Korvanta.exe", ZIP_CM_STORE, S_IFREG | 0755},
                               {"name with blanks é.txt", ZIP_CM_STORE, S_IFREG | 0600}};
  ASSERT_EQ(m.entries.size(), std::size(expected));
  for (std::size_t i = 0; i < m.entries.size(); ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_EQ(m.entries[i].path, expected[i].path);
    EXPECT_EQ(m.entries[i].method, expected[i].method);
    EXPECT_EQ(m.entries[i].mode, expected[i].mode);
  }
  // libzip deflated the text: the record is smaller than the content.
  EXPECT_LT(m.entries[0].record.length, kLevels.size());
  // The directory ends where the end record (22 bytes, no comment) begins.
  EXPECT_EQ(m.directory.end() + 22, m.archiveSize);
}

// Info-ZIP's archives: data descriptors after the data (written to a pipe), and with -fz ZIP64
// extra fields in the headers plus ZIP64 end records.
TEST_F(ManifestTest, DescribesArchivesOfTheZipTool) {
  if (!ZipToolInstalled()) GTEST_SKIP() << "Info-ZIP's zip is not installed";
  // "" gives the piped archive with data descriptors. "-fz" gives the archive with ZIP64 fields
  // and ZIP64 end records.
  for (const std::string options : {"", "-fz"}) {
    SCOPED_TRACE("zip " + options);
    const fs::path archive = root_ / ("zip" + options + ".zip");
    ASSERT_TRUE(WriteZipToolArchive(options, archive));
    const Manifest m = DescribeArchive(archive.string(), "2");
    // The content map is keyed by path, so the order in which zip stored the three entries does
    // not matter here.
    ExpectDescribes(m, archive, {{"sub/", ""}, {"sub/b.txt", kLevels}, {"a.txt", "hello\n"}});
    for (const ManifestEntry& e : m.entries) {
      if (e.path == "a.txt") {
        EXPECT_EQ(e.mode, S_IFREG | 0750);
      }
    }
  }
}

TEST_F(ManifestTest, DescribeRefusesWhatIsNotAReadableArchive) {
  WriteMixedArchive();
  // The undamaged bytes are kept, so each case damages a fresh copy of the same archive.
  const std::string good = ReadAll(archive_);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"not a zip", [](const fs::path& p) { WriteAll(p, "<html>404 Not Found</html>"); }},
      {"empty file", [](const fs::path& p) { WriteAll(p, ""); }},
      {"cut short", [&](const fs::path& p) { CutShort(p.string(), good.size() - 30); }},
      {"counts disagree", [](const fs::path& p) { BreakCentralDirectory(p.string()); }},
      {"a name that leaves the folder", [](const fs::path& p) {
         ZipBuilder(p.string()).File("../outside.txt", "x").Write();
       }},
      {"a local header under another name", [](const fs::path& p) {
         // Stored entries keep the names "aaaa.txt" and "bbbb.txt" each at the same length, so the
         // replacement below changes no offsets.
         ZipBuilder(p.string()).Uncompressed().File("aaaa.txt", "x").File("bbbb.txt", "y").Write();
         std::string bytes = ReadAll(p);
         // Records precede the central directory, so the first "bbbb.txt" found is the one in the
         // local header. The directory still says "bbbb.txt" while the header says "cccc.txt".
         bytes.replace(bytes.find("bbbb.txt"), 8, "cccc.txt");  // the local header's copy only
         WriteAll(p, bytes);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the good archive, so no damage carries over into the next case.
    WriteAll(archive_, good);
    c.damage(archive_);
    EXPECT_THROW(DescribeArchive(archive_.string(), "1"), std::runtime_error);
  }
  // An archive that does not exist is refused with the same exception type.
  EXPECT_THROW(DescribeArchive((root_ / "missing.zip").string(), "1"), std::runtime_error);
}

// ---- the text form ----

Manifest SampleManifest() {
  // The ranges tile 0 to 1000, 1000 to 1100 and 1100 to 4000, and then the directory runs from
  // 4000 to 4900. That leaves 100 bytes of the 5000 for the end records. Each digest is a distinct
  // letter, so a test can find one field in the text.
  Manifest m;
  m.version = "1.2.0.0";
  m.archiveSize = 5000;
  m.archiveSha256 = std::string(64, 'a');
  m.directory = {4000, 900};
  m.directorySha256 = std::string(64, 'b');
  m.entries.push_back({{0, 1000}, std::string(64, 'c'), 4096, std::string(64, 'd'), 8, 0100644, "data/levels.txt"});
  m.entries.push_back({{1000, 100}, std::string(64, 'e'), 0, std::string(64, 'f'), 0, 040755, "data/"});
  // The third entry sits at the limits: the largest 64-bit size, the largest 16-bit method, mode
  // 0, and a path with leading, trailing and doubled blanks and a non-ASCII letter. These test
  // that the text form reads back exactly.
  m.entries.push_back({{1100, 2900}, std::string(64, '0'), 18446744073709551615u, std::string(64, '9'), 65535, 0,
                       " a name  with blanks é "});
  return m;
}

TEST_F(ManifestTest, TextReadsBackAsTheSameManifestSignedOrNot) {
  const Manifest m = SampleManifest();
  const std::string text = ManifestText(m);
  std::string why;
  const auto plain = ParseManifest(text, &why);
  ASSERT_TRUE(plain) << why;
  EXPECT_EQ(plain->manifest, m);
  // body is the signed part of the text. With no signature line it is the whole text.
  EXPECT_EQ(plain->body, text);
  EXPECT_EQ(plain->signature, "");

  const SigningKeyPair key = GenerateSigningKeyPair();
  const std::string signedText = SignedManifestText(m, key.secretKeyBase64);
  // Signing only appends to the unsigned text, so the first text.size() bytes must be the same.
  ASSERT_EQ(signedText.substr(0, text.size()), text);
  const auto parsed = ParseManifest(signedText, &why);
  ASSERT_TRUE(parsed) << why;
  EXPECT_EQ(parsed->manifest, m);
  EXPECT_EQ(parsed->body, text);
  EXPECT_TRUE(IsWellFormedSignature(parsed->signature));
}

TEST_F(ManifestTest, SignatureVerifiesOnlyForItsKeyItsBodyAndThePagesVersion) {
  const SigningKeyPair key = GenerateSigningKeyPair(), other = GenerateSigningKeyPair();
  const std::string signedText = SignedManifestText(SampleManifest(), key.secretKeyBase64);
  const auto parsed = ParseManifest(signedText, nullptr);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(VerifyManifest(*parsed, key.publicKeyBase64, "1.2.0.0"));

  // One digest changed after signing: still a well-formed manifest, no longer the signed one.
  std::string tampered = signedText;
  // The first run of 64 'd's is the first entry's content digest. 'e' is still a lowercase hex
  // digit, so the text parses and only the signature check can tell.
  tampered[tampered.find(std::string(64, 'd'))] = 'e';
  const auto changed = ParseManifest(tampered, nullptr);
  ASSERT_TRUE(changed);
  const auto unsignedManifest = ParseManifest(ManifestText(SampleManifest()), nullptr);
  ASSERT_TRUE(unsignedManifest);

  struct Case {
    const char* name;
    // A reference, because the parsed manifests live in the locals above and outlive the array.
    const ParsedManifest& parsed;
    std::string key, version;
  };
  const Case refused[] = {
      {"another key", *parsed, other.publicKeyBase64, "1.2.0.0"},
      {"another version", *parsed, key.publicKeyBase64, "1.2.0.1"},
      {"a malformed key", *parsed, "not a key", "1.2.0.0"},
      {"a changed body", *changed, key.publicKeyBase64, "1.2.0.0"},
      {"no signature", *unsignedManifest, key.publicKeyBase64, "1.2.0.0"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(VerifyManifest(c.parsed, c.key, c.version));
  }
  // The message binds the page's version apart from the body; a line break could forge its form.
  EXPECT_EQ(ManifestSignatureMessage("1.0", "body\n"), "korvanta-manifest-v1\nversion=1.0\nbody\n");
  // A version holding a line break could pose as a different version line, so such a version gives
  // no message at all.
  EXPECT_EQ(ManifestSignatureMessage("1.0\nversion=2.0", "body\n"), std::nullopt);
}

TEST_F(ManifestTest, TextRefusesFieldsThatWouldNotReadBack) {
  // Each path would break the one-record-per-line form or the path rules: a line break that starts
  // a fake record, an empty path, a climb out of the folder, and a tab.
  for (const std::string path : {"a\nentry 0 1 x", "", "../up.txt", "tab\there"}) {
    SCOPED_TRACE(path);
    Manifest m = SampleManifest();
    m.entries[0].path = path;
    EXPECT_THROW(ManifestText(m), std::invalid_argument);
  }
  Manifest m = SampleManifest();
  m.version = "1.0\n";
  EXPECT_THROW(ManifestText(m), std::invalid_argument);
  // A secret key that does not decode is refused before anything is signed.
  EXPECT_THROW(SignedManifestText(SampleManifest(), "not a key"), std::invalid_argument);
}

TEST_F(ManifestTest, ParseRefusesEveryMalformedManifestWithAReason) {
  const std::string good = ManifestText(SampleManifest());
  // The text form of an entry: offset, length, record digest, size, content digest, method, octal
  // mode without its leading zero, and path.
  const std::string entry = "entry 0 1000 " + std::string(64, 'c') + " 4096 " + std::string(64, 'd') + " 8 100644 ";
  // Every replaced() call below depends on its search string being in the text. If a string were
  // missing, find would return npos and replace would throw.
  ASSERT_NE(good.find(entry + "data/levels.txt\n"), std::string::npos);
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // This is a well-formed signature over a different message. Parsing checks only its form, so it
  // can stand in the cases where the form, not the key, matters.
  const std::string signature = "signature " + SignMessage(GenerateSigningKeyPair().secretKeyBase64, "x") + "\n";
  struct Case {
    const char* name;
    std::string text;
    const char* reason;  // a part of the reason given
  };
  const Case cases[] = {
      {"empty", "", "line feed"},
      {"another form", replaced("korvanta-manifest 1", "korvanta-manifest 2"), "first line"},
      {"an HTML error page", "<html><body>Not Found</body></html>\n", "first line"},
      {"cut short", good.substr(0, good.size() - 1), "line feed"},
      {"CRLF line ends", replaced("\nversion", "\r\nversion"), "control character"},
      {"no version", replaced("version 1.2.0.0\n", ""), "\"version\" is missing"},
      {"empty version", replaced("version 1.2.0.0", "version "), "empty version"},
      {"no directory", replaced("directory 4000 900 " + std::string(64, 'b') + "\n", ""), "\"directory\" is missing"},
      {"repeated archive", replaced("directory", "archive 1 " + std::string(64, 'a') + "\ndirectory"),
       "repeated or out of order"},
      {"version after entries", good + "version 2\n", "repeated or out of order"},
      {"only a first line", "korvanta-manifest 1\n", "no \"version\""},
      {"unknown record", good + "comment hello\n", "unknown record"},
      {"an empty line", good + "\n", "unknown record"},
      {"a leading zero", replaced("archive 5000", "archive 05000"), "archive"},
      {"a sign", replaced("archive 5000", "archive +5000"), "archive"},
      {"beyond 64 bits", replaced("entry 0 1000", "entry 18446744073709551616 1000"), "malformed number"},
      {"two blanks", replaced("entry 0 1000", "entry 0  1000"), "malformed number"},
      {"an uppercase digest", replaced(std::string(64, 'c'), std::string(64, 'C')), "SHA-256"},
      {"a short digest", replaced(std::string(64, 'c'), std::string(63, 'c')), "SHA-256"},
      {"a method beyond 16 bits", replaced(" 8 100644", " 65536 100644"), "compression method"},
      {"a mode that is not octal", replaced(" 8 100644", " 8 100648"), "octal mode"},
      {"a mode with a leading zero", replaced(" 8 100644", " 8 0100644"), "octal mode"},
      {"too few fields", replaced(" 8 100644 data/levels.txt", " 8 100644"), "eight fields"},
      {"an empty path", replaced("data/levels.txt", ""), "empty path"},
      {"a path with a tab", replaced("data/levels.txt", "data/\tlevels.txt"), "control character"},
      {"a path that climbs out", replaced("data/levels.txt", "data/../../levels.txt"), "leaves the installation"},
      {"an absolute path", replaced("data/levels.txt", "/etc/levels.txt"), "leaves the installation"},
      {"a drive", replaced("data/levels.txt", "C:levels.txt"), "leaves the installation"},
      {"not UTF-8", replaced("data/levels.txt", "data/l\xE9vels.txt"), "UTF-8"},
      {"a malformed signature", good + "signature AAAA\n", "signature"},
      {"text after the signature", good + signature + entry + "x\n", "after the signature"},
      {"two signatures", good + signature + signature, "after the signature"},
      {"a signature before the directory", replaced("directory", signature.substr(0, signature.size() - 1) + "\ndirectory"),
       "\"directory\" is missing"},
      {"larger than the bound", good + std::string(kMaxManifestBytes, 'x') + "\n", "larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(ParseManifest(c.text, &why), std::nullopt);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
  // The bound is on the bytes: a manifest of exactly that size is read.
  std::string padded = good;
  while (padded.size() + entry.size() + 2 <= kMaxManifestBytes) padded += entry + "x\n";
  EXPECT_TRUE(ParseManifest(padded, nullptr).has_value());
}

// ---- ranges ----

TEST_F(ManifestTest, RangeProblemFindsRecordsThatCannotLieInTheArchive) {
  // The sample's ranges tile, so any problem reported below comes only from the one change in that
  // case.
  EXPECT_EQ(ManifestRangeProblem(SampleManifest()), std::nullopt);
  struct Case {
    const char* name;
    std::function<void(Manifest&)> change;
  };
  // Worked against the sample: a directory length of 1001 ends at 5001, past the size of 5000. A
  // record length of 2901 ends at 4001, past the directory at 4000. An offset of 999 begins inside
  // the record that ends at 1000. A length of 34 is under the 30-byte local header plus the 5
  // bytes of "data/". A size of 4899 ends before the directory's end at 4900.
  const Case cases[] = {
      {"directory past the end", [](Manifest& m) { m.directory.length = 1001; }},
      {"directory offset wraps", [](Manifest& m) { m.directory = {UINT64_MAX - 10, 100}; }},
      {"record past the directory", [](Manifest& m) { m.entries[2].record.length = 2901; }},
      {"record offset wraps", [](Manifest& m) { m.entries[2].record = {UINT64_MAX, 2}; }},
      {"records overlap", [](Manifest& m) { m.entries[1].record.offset = 999; }},
      {"records out of order", [](Manifest& m) { std::swap(m.entries[0], m.entries[1]); }},
      {"record shorter than its local header", [](Manifest& m) { m.entries[1].record.length = 30 + 4; }},
      {"archive smaller than its directory", [](Manifest& m) { m.archiveSize = 4899; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = SampleManifest();
    c.change(m);
    EXPECT_NE(ManifestRangeProblem(m), std::nullopt);
  }
}

// ---- the rebuilt directory ----

TEST_F(ManifestTest, ChosenRecordsWithTheRebuiltDirectoryMakeAnArchiveThatExtractsTheSame) {
  WriteMixedArchive();
  const Manifest m = DescribeArchive(archive_.string(), "1");
  const std::map<std::string, std::string> original = ZipContents(archive_);
  // The sets cover all five entries, one stored entry, two apart with a gap, two deflated ones,
  // and none. The empty set gives an archive of its end record alone.
  const std::vector<std::vector<std::size_t>> subsets = {{0, 1, 2, 3, 4}, {3}, {1, 4}, {0, 2}, {}};
  for (const auto& chosen : subsets) {
    SCOPED_TRACE(::testing::PrintToString(chosen));
    std::string why;
    const auto small = Rebuild(archive_, m, chosen, &why);
    ASSERT_TRUE(small) << why;
    const fs::path out = root_ / "small.zip";
    WriteAll(out, *small);
    std::map<std::string, std::string> expected;
    // Expected contents come from libzip's reading of the full archive, not from the strings
    // written in, so deflated and stored data are both compared as libzip extracts them.
    for (std::size_t i : chosen) expected[m.entries[i].path] = original.at(m.entries[i].path);
    // ZipContents keeps libzip's consistency checks on here, so the rebuilt directory must agree
    // with the copied local headers.
    EXPECT_EQ(ZipContents(out), expected);
    // Described again, the small archive names the same records' contents.
    const Manifest again = DescribeArchive(out.string(), "1");
    ASSERT_EQ(again.entries.size(), chosen.size());
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      // Records are copied byte for byte, so their digests are unchanged. Only the offsets in the
      // new directory differ.
      EXPECT_EQ(again.entries[k].recordSha256, m.entries[chosen[k]].recordSha256);
      EXPECT_EQ(again.entries[k].mode, m.entries[chosen[k]].mode);
    }
  }
}

// The updater installs the small archive through the same extractor as the full one.
TEST_F(ManifestTest, TheSmallArchiveInstallsThroughTheExtractor) {
  WriteMixedArchive();
  const Manifest m = DescribeArchive(archive_.string(), "1");
  std::string why;
  // Entries 0 and 3 are the levels file and the program, so readme.txt must not appear in the
  // installation.
  const auto small = Rebuild(archive_, m, {0, 3}, &why);
  ASSERT_TRUE(small) << why;
  const fs::path out = root_ / "small.zip", install = root_ / "install";
  WriteAll(out, *small);
  fs::create_directory(install);
  ZipExtractor extractor;
  // The base directory is given with a trailing slash, and the entry paths are restored under it,
  // creating data/ as needed.
  extractor.setBaseDirectory(FromUtf8(install.string() + "/"));
  extractor.setCreateFolders(true);
  extractor.setRestorePaths(true);
  extractor.setFileName(FromUtf8(out.string()));
  EXPECT_EQ(extractor.ExtractFiles(u"*").skipped, 0);
  extractor.setFileName(u"");
  EXPECT_EQ(ReadAll(install / "data" / "levels.txt"), kLevels);
  EXPECT_EQ(ReadAll(install / "Korvanta.exe"), "stored program bytes");
  EXPECT_FALSE(fs::exists(install / "readme.txt"));
}

TEST_F(ManifestTest, RebuildsArchivesOfTheZipToolWithDescriptorsAndZip64Fields) {
  if (!ZipToolInstalled()) GTEST_SKIP() << "Info-ZIP's zip is not installed";
  for (const std::string options : {"", "-fz"}) {
    SCOPED_TRACE("zip " + options);
    const fs::path archive = root_ / ("zip" + options + ".zip");
    ASSERT_TRUE(WriteZipToolArchive(options, archive));
    const Manifest m = DescribeArchive(archive.string(), "1");
    // Entry 2 is a.txt, the last record in zip's archive, so choosing it alone moves it from a
    // nonzero offset to 0.
    ASSERT_EQ(m.entries.size(), 3u);
    ASSERT_EQ(m.entries[2].path, "a.txt");
    std::string why;
    const auto small = Rebuild(archive, m, {2}, &why);
    ASSERT_TRUE(small) << why;
    const fs::path out = root_ / "small.zip";
    WriteAll(out, *small);
    // Consistency checks are off (flags 0), since Info-ZIP's local and central extra fields
    // differ, as ZipContents' comment notes.
    EXPECT_EQ(ZipContents(out, 0), (std::map<std::string, std::string>{{"a.txt", "hello\n"}}));
    // Info-ZIP's own test reads each entry through its local header and checks its CRC.
    if (std::system("command -v unzip >/dev/null 2>&1") == 0) {
      EXPECT_EQ(std::system(("unzip -tqq '" + out.string() + "'").c_str()), 0);
    }
  }
}

// A central directory header made by hand, for offsets no test can afford to write.
std::string FileHeaderBytes(const std::string& name, std::uint32_t offset32, std::optional<std::uint64_t> zip64Offset) {
  // The fixed 46-byte part of a central directory header. Fields left zero include method, sizes
  // and CRC, which matches the manifest entries' method 0 and size 0 below.
  std::string h(46, '\0');
  const auto put = [&h](std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) h[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  // Offset 0 holds the signature, 4 version made by, 6 version needed, 28 the name length, 30 the
  // extra field length and 42 the local header offset, all little-endian.
  put(0, 0x02014b50, 4);
  put(4, 0x0314, 2);
  put(6, 20, 2);
  put(28, name.size(), 2);
  put(30, zip64Offset ? 12 : 0, 2);
  put(42, offset32, 4);
  h += name;
  if (zip64Offset) {
    // A ZIP64 extra field: header ID 1, a data size of 8, and then only the 64-bit local header
    // offset, because offset is the only field set to 0xFFFFFFFF.
    std::string extra(12, '\0');
    extra[0] = 1;
    extra[2] = 8;
    for (int i = 0; i < 8; ++i) extra[4 + static_cast<std::size_t>(i)] = static_cast<char>((*zip64Offset >> (8 * i)) & 0xFF);
    h += extra;
  }
  return h;
}

std::uint64_t LeAt(const std::string& bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  // Bytes are taken from the highest address down, so the first byte read ends up lowest: a
  // little-endian read.
  for (int i = count; i-- > 0;) value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

TEST_F(ManifestTest, OffsetsBeyond4GiBGoOnlyIntoZip64Fields) {
  // big is 5 GiB, so b.txt's offset needs more than 32 bits.
  const std::uint64_t big = 5ull << 30;
  Manifest m;
  m.version = "1";
  m.entries.push_back({{0, big}, std::string(64, 'a'), 0, std::string(64, 'a'), 0, 0, "big.bin"});
  m.entries.push_back({{big, 40}, std::string(64, 'a'), 0, std::string(64, 'a'), 0, 0, "b.txt"});
  const std::string directory =
      FileHeaderBytes("big.bin", 0, std::nullopt) + FileHeaderBytes("b.txt", 0xFFFFFFFF, big);
  std::string why;

  // Chosen alone, "b.txt" moves from 5 GiB to 0: into its ZIP64 field, the 32-bit one still defers.
  const auto alone = RebuiltDirectory(directory, m, {1}, &why);
  ASSERT_TRUE(alone) << why;
  // 46 fixed bytes, 5 for "b.txt" and 12 for the ZIP64 field: 63 bytes. The 22-byte end record
  // follows it.
  const std::size_t header = 46 + 5 + 12;
  ASSERT_EQ(alone->size(), header + 22);
  EXPECT_EQ(LeAt(*alone, 42, 4), 0xFFFFFFFFu);
  // The ZIP64 offset starts 4 bytes into the extra field, after the ID and size, at 46 + 5 + 4.
  EXPECT_EQ(LeAt(*alone, 46 + 5 + 4, 8), 0u);
  // End record offsets: 10 holds the total entry count, 12 the directory size and 16 the directory
  // offset.
  EXPECT_EQ(LeAt(*alone, header + 10, 2), 1u);       // entries
  EXPECT_EQ(LeAt(*alone, header + 12, 4), header);   // directory size
  EXPECT_EQ(LeAt(*alone, header + 16, 4), 40u);      // directory offset: after the one record

  // Both: the directory would begin beyond 4 GiB, which only ZIP64 end records can say.
  EXPECT_EQ(RebuiltDirectory(directory, m, {0, 1}, &why), std::nullopt);
  EXPECT_NE(why.find("ZIP64 end records"), std::string::npos) << why;

  // A header with a 32-bit offset field only, whose record would move beyond 4 GiB: refused,
  // never cut to 32 bits.
  m.entries.push_back({{big + 40, 40}, std::string(64, 'a'), 0, std::string(64, 'a'), 0, 0, "c.txt"});
  // The offset is set to match c.txt's header, so the refusal comes from the move and not from a
  // mismatch.
  m.entries[2].record.offset = 4096;  // what the header says; the manifest's ranges disagree
  const std::string narrow = directory + FileHeaderBytes("c.txt", 4096, std::nullopt);
  // Choosing entries 0 and 2 puts c.txt right after big.bin, at 5 GiB. Its header has only the
  // 32-bit field, so that offset cannot be written.
  EXPECT_EQ(RebuiltDirectory(narrow, m, {0, 2}, &why), std::nullopt);
  EXPECT_NE(why.find("no ZIP64 field"), std::string::npos) << why;
}

TEST_F(ManifestTest, RebuildRefusesADirectoryThatDoesNotMatchTheManifest) {
  WriteMixedArchive();
  const Manifest good = DescribeArchive(archive_.string(), "1");
  const std::string bytes = ReadAll(archive_);
  const std::string directory = Slice(bytes, good.directory);
  // The first header is taken as its 46 fixed bytes plus its name, which is enough for a copy that
  // names the same offset.
  const std::string firstHeader = directory.substr(0, 46 + good.entries[0].path.size());

  struct Case {
    const char* name;
    std::function<void(Manifest&, std::string&, std::vector<std::size_t>&)> change;
    const char* reason;
  };
  // Each case starts from chosen {1, 3}, the folder and the program. Entry 3 is the stored
  // program, so setting method 8 makes the manifest disagree with its header.
  const Case cases[] = {
      {"an offset no header has", [](Manifest& m, std::string&, auto&) { m.entries[3].record.offset += 1; }, "not one"},
      {"two headers at one offset",
       [&](Manifest&, std::string& d, auto& c) {
         // The appended copy repeats entry 0's header, so two headers name offset 0 when entry 0
         // is chosen.
         d += firstHeader;
         c = {0, 3};
       },
       "2 file headers"},
      {"another name at the offset", [](Manifest& m, std::string&, auto&) { m.entries[3].path = "Korvanta.dll"; },
       "names another entry"},
      {"another method", [](Manifest& m, std::string&, auto&) { m.entries[3].method = 8; }, "compression method"},
      {"indices not ascending", [](Manifest&, std::string&, auto& c) { c = {3, 1}; }, "ascending"},
      {"an index repeated", [](Manifest&, std::string&, auto& c) { c = {1, 1}; }, "ascending"},
      {"an index past the entries", [](Manifest&, std::string&, auto& c) { c = {1, 5}; }, "not in the manifest"},
      {"bytes after the last header", [](Manifest&, std::string& d, auto&) { d += "PK"; }, "file header"},
      {"a header cut short", [](Manifest&, std::string& d, auto&) { d.pop_back(); }, "runs past"},
      {"an extra field past its header",
       [](Manifest&, std::string& d, auto&) { d[30] = 0x7F; }, "runs past"},
      {"larger than the bound", [](Manifest&, std::string& d, auto&) { d.resize(kMaxDirectoryBytes + 1); },
       "larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Manifest, directory and choice are copied fresh for each case, so one change never leaks
    // into the next.
    Manifest m = good;
    std::string d = directory;
    std::vector<std::size_t> chosen = {1, 3};
    c.change(m, d, chosen);
    std::string why;
    EXPECT_EQ(RebuiltDirectory(d, m, chosen, &why), std::nullopt);
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

}  // namespace
