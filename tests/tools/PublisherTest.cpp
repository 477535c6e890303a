// The publisher's tool: what it writes must come back whole through the updater's own reader,
// signature check and extractor; what the reader could not carry must be refused up front.
#include "ArchiveDescription.h"
#include "Publisher.h"

#include "Manifest.h"
#include "RunFixture.h"
#include "Signing.h"
#include "ZipBuilder.h"
#include "ZipExtractor.h"

#include "ChunkIndex.h"
#include "Chunker.h"

#include <sys/stat.h>
#include <zstd.h>

#include <functional>
#include <random>
#include <set>

namespace korvanta::test {
namespace {

namespace fs = std::filesystem;
namespace kp = korvanta::publish;

class Publisher : public testing::Test {
 protected:
  void SetUp() override { StageNewFiles(); }
  // The new version's files, afresh.
  void StageNewFiles() {
    fs::remove_all(folder_ / "new");
    fs::create_directories(folder_ / "new" / "maps");
    WriteFile(folder_ / "new" / "version.txt", "0.3.0.0\r\n");
    WriteFile(folder_ / "new" / "Korvanta.exe", "#!/bin/sh\necho new\n");
    fs::permissions(folder_ / "new" / "Korvanta.exe", fs::perms(0755));
    WriteFile(folder_ / "new" / "maps" / "harbour.map", std::string(100000, 'h'));
    fs::permissions(folder_ / "new" / "maps" / "harbour.map", fs::perms(0640));
    WriteFile(folder_ / "new" / "maps" / "Caf\xC3\xA9.txt", "UTF-8 names install as they are");
  }
  // Everything in the test's folder, at any depth: what a refusal must leave as it was.
  std::set<std::string> Everything() const {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder_))
      names.insert(entry.path().lexically_relative(folder_).string());
    return names;
  }
  kp::PublishRequest Request() const {
    kp::PublishRequest r;
    r.folder = folder_ / "new";
    r.outFolder = folder_ / "site";
    r.secretKey = keys.secretKeyBase64;
    r.facts.version = "0.3.0.0";
    r.facts.download = "http://updates.example/Update.zip";
    r.facts.author = "Caf\xC3\xA9 \xE2\x82\xAC Team";  // beyond ASCII, within Windows-1252
    r.facts.email = "patch notes";
    r.facts.runParameters = "-quiet";
    return r;
  }

  TestEnvironment environment;
  const fs::path& folder_ = environment.folder();
  const platform::SigningKeyPair keys = platform::GenerateSigningKeyPair();
};

TEST_F(Publisher, ThePageReadsBackEveryFactAndTheArchiveInstallsAsTheFolderWas) {
  const kp::PublishResult result = kp::Publish(Request());
  EXPECT_EQ(result.files, 4u);
  EXPECT_EQ(result.folders, 1u);
  EXPECT_EQ(result.publicKey, keys.publicKeyBase64);
  EXPECT_FALSE(fs::exists(folder_ / "site" / ".Update.zip.building"));

  TmxWebUpdate reader;
  reader.TagInfo()->setProductName(u"mxProductName");
  reader.ReadInfoPage(ReadFile(folder_ / "site" / "webupdate.htm"));
  EXPECT_EQ(reader.ProductName(), u"Korvanta");
  EXPECT_EQ(reader.ProductVersion(), u"0.3.0.0");
  EXPECT_EQ(reader.UpdateURL(), u"http://updates.example/Update.zip");
  EXPECT_EQ(reader.ClientFileName(), u"Update.zip");
  EXPECT_EQ(reader.Author(), u"Caf\u00E9 \u20AC Team");
  EXPECT_EQ(reader.EMail(), u"patch notes");
  EXPECT_EQ(reader.RunParameters(), u"-quiet");
  const std::string digest = platform::FileSha256Hex((folder_ / "site" / "Update.zip").string());
  EXPECT_EQ(digest, result.digestHex);
  // The exact message, written out: the tool and the Updater must agree on every byte of it.
  const std::string message = "korvanta-update-v2\nproduct=Korvanta\nversion=0.3.0.0\nclient=Update.zip\n"
                              "run=-quiet\nsha256=" + digest + "\n";
  EXPECT_EQ(platform::UpdateSignatureMessage({"Korvanta", "0.3.0.0", "Update.zip", "-quiet", digest}), message);
  EXPECT_TRUE(platform::VerifySignature(keys.publicKeyBase64, platform::ToUtf8(reader.Signature()), message));

  fs::create_directories(folder_ / "installed");
  platform::ZipExtractor unzip;
  unzip.setBaseDirectory(U((folder_ / "installed").string() + "/"));
  unzip.setFileName(U((folder_ / "site" / "Update.zip").string()));
  unzip.ExtractFiles(u"*");
  for (const char* name : {"version.txt", "Korvanta.exe", "maps/harbour.map", "maps/Caf\xC3\xA9.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadFile(folder_ / "installed" / name), ReadFile(folder_ / "new" / name));
    EXPECT_EQ(fs::status(folder_ / "installed" / name).permissions(), fs::status(folder_ / "new" / name).permissions());
  }
}

// The manifest beside the archive: signed for the version, describing the archive that went out,
// named by the page.
TEST_F(Publisher, WritesASignedManifestOfTheArchiveThatThePageNames) {
  const kp::PublishResult result = kp::Publish(Request());
  EXPECT_EQ(result.manifest, folder_ / "site" / "Update.zip.manifest");
  std::string why;
  const auto parsed = platform::ParseManifest(ReadFile(result.manifest), &why);
  ASSERT_TRUE(parsed) << why;
  EXPECT_TRUE(platform::VerifyManifest(*parsed, keys.publicKeyBase64, "0.3.0.0"));
  EXPECT_FALSE(platform::VerifyManifest(*parsed, keys.publicKeyBase64, "0.3.0.1"));
  EXPECT_EQ(parsed->manifest, kp::DescribeArchive(result.archive.string(), "0.3.0.0"));
  std::set<std::string> paths;
  for (const platform::ManifestEntry& e : parsed->manifest.entries) {
    paths.insert(e.path);
    if (e.path == "Korvanta.exe") {
      EXPECT_EQ(e.mode, S_IFREG | 0755);
    }
  }
  EXPECT_EQ(paths, (std::set<std::string>{"Korvanta.exe", "maps/", "maps/Caf\xC3\xA9.txt", "maps/harbour.map",
                                          "version.txt"}));
  EXPECT_NE(ReadFile(result.page).find(
                "<META NAME=\"mxManifest\" CONTENT=\"http://updates.example/Update.zip.manifest\">\r\n"),
            std::string::npos);
}

TEST_F(Publisher, TheManifestLiesBesideTheArchiveWhateverTheAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://updates.example/Update.zip", "http://updates.example/Update.zip.manifest"},
      {"https://cdn.example:8443/game/v3/Update.zip", "https://cdn.example:8443/game/v3/Update.zip.manifest"},
      {"http://updates.example/files/Update.zip?token=a/b#top", "http://updates.example/files/Update.zip.manifest"},
  };
  for (const auto& [download, manifest] : cases) {
    SCOPED_TRACE(download);
    EXPECT_EQ(kp::ManifestAddress(download), manifest);
  }
}

TEST_F(Publisher, RefusesWhatTheUpdaterCouldNotReadBackAndWritesNothing) {
  struct Case {
    const char* why;
    std::function<void(kp::PublishRequest&)> change;
    std::string error;
  } cases[] = {
      {"empty version", [](auto& r) { r.facts.version = ""; }, "the version is empty"},
      {"quote in a value", [](auto& r) { r.facts.author = "the \"team\""; },
       "the author must not contain a double quote or a line break"},
      {"line break in a value", [](auto& r) { r.facts.email = "a\nb"; },
       "the e-mail must not contain a double quote or a line break"},
      {"value beyond the reader's window", [](auto& r) { r.facts.runParameters = std::string(255, 'x'); },
       "the run parameters is longer than 254 characters"},
      {"character outside Windows-1252", [](auto& r) { r.facts.author = "\xE4\xB8\xAD"; },
       "the author has a character that Windows-1252 cannot carry"},
      {"address without a scheme", [](auto& r) { r.facts.download = "updates.example/Update.zip"; },
       "the download address must begin with http:// or https://"},
      {"client-side name with a path", [](auto& r) { r.facts.clientFileName = "../Update.zip"; },
       "the client-side name must be a plain file name"},
      {"malformed secret key", [](auto& r) { r.secretKey = "c2hvcnQ="; },
       "the secret key is not base64 of a 64-byte Ed25519 key"},
      {"the public key given as the secret key", [this](auto& r) { r.secretKey = keys.publicKeyBase64; },
       "the key given is a public key (base64 of 32 bytes): publish signs with the secret key; pass the secret key "
       "file keygen wrote, not the public one"},
      {"output inside the new files", [this](auto& r) { r.outFolder = folder_ / "new" / "site"; },
       "the output folder must not lie inside the folder of new files"},
      {"symbolic link among the new files",
       [this](auto&) { fs::create_symlink("/etc/passwd", folder_ / "new" / "link"); },
       "refusing the symbolic link link: the updater installs no links"},
  };
  const std::set<std::string> before = Everything();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    kp::PublishRequest r = Request();
    k.change(r);
    try {
      kp::Publish(r);
      ADD_FAILURE() << "published";
    } catch (const kp::PublishError& e) {
      EXPECT_EQ(std::string(e.what()), k.error);
    }
    fs::remove(folder_ / "new" / "link");
    EXPECT_EQ(Everything(), before) << "a refusal left something behind";
  }
}

TEST_F(Publisher, RefusesEveryReleaseThatWouldFailItsPlayersAndWritesNothing) {
  const std::string rename = "; rename it";
  struct Case {
    const char* why;
    std::function<void(kp::PublishRequest&, const fs::path& newFiles)> change;
    std::string error;
  } cases[] = {
      {"version.txt says another version", [](auto& r, auto&) { r.facts.version = "0.4.0.0"; },
       "version.txt's first line is \"0.3.0.0\", not 0.4.0.0: players would be offered this update again after "
       "installing it; make its first line 0.4.0.0"},
      {"version.txt with a trailing blank", [](auto&, auto& f) { WriteFile(f / "version.txt", "0.3.0.0 \n"); },
       "version.txt's first line is \"0.3.0.0 \", not 0.3.0.0: players would be offered this update again after "
       "installing it; make its first line 0.3.0.0"},
      {"no version.txt", [](auto&, auto& f) { fs::remove(f / "version.txt"); },
       "the new files hold no readable version.txt (File not found): the Updater reads the installed version from "
       "its first line; add one whose first line is 0.3.0.0"},
      {"a version with a trailing blank", [](auto& r, auto&) { r.facts.version = "0.3.0.0 "; },
       "the version \"0.3.0.0 \" has a part the Updater reads as 0 (\"0 \"): write whole numbers separated by dots, "
       "such as 0.4.0.0"},
      {"a version with a letter", [](auto& r, auto&) { r.facts.version = "v0.3"; },
       "the version \"v0.3\" has a part the Updater reads as 0 (\"v0\"): write whole numbers separated by dots, such "
       "as 0.4.0.0"},
      {"a version with an empty part", [](auto& r, auto&) { r.facts.version = "0..3"; },
       "the version \"0..3\" has a part the Updater reads as 0 (\"\"): write whole numbers separated by dots, such as "
       "0.4.0.0"},
      {"a version part beyond 32 bits", [](auto& r, auto&) { r.facts.version = "0.2147483648"; },
       "the version \"0.2147483648\" has a part the Updater reads as 0 (\"2147483648\"): write whole numbers "
       "separated by dots, such as 0.4.0.0"},
      {"another client-side name", [](auto& r, auto&) { r.facts.clientFileName = "Patch.zip"; },
       "the client-side name must be \"Update.zip\", the only name the Updater extracts: with \"Patch.zip\" players "
       "would see \"File not found.\""},
      {"the client's own executable as client-side name", [](auto& r, auto&) { r.facts.clientFileName = "Korvanta.exe"; },
       "the client-side name must be \"Update.zip\", the only name the Updater extracts: with \"Korvanta.exe\" "
       "players would see \"File not found.\""},
      {"the archive name in other letter case", [](auto& r, auto&) { r.facts.clientFileName = "Update.ZIP"; },
       "the client-side name must be \"Update.zip\", the only name the Updater extracts: with \"Update.ZIP\" players "
       "would see \"File not found.\""},
      {"the archive name after a blank", [](auto& r, auto&) { r.facts.clientFileName = " Update.zip"; },
       "the client-side name must be \"Update.zip\", the only name the Updater extracts: with \" Update.zip\" players "
       "would see \"File not found.\""},
      {"the component's default product tag", [](auto& r, auto&) { r.productTag = "mxProduct"; },
       "the product tag must be \"mxProductName\", the tag the Updater reads: with \"mxProduct\" players would see "
       "\"Cannot download data from the web!\""},
      {"a download address naming another file",
       [](auto& r, auto&) { r.facts.download = "http://updates.example/Patch.zip?v=4"; },
       "the download address must name the archive you upload, \"Update.zip\": "
       "\"http://updates.example/Patch.zip?v=4\" names \"Patch.zip\""},
      {"a download address naming no file", [](auto& r, auto&) { r.facts.download = "http://updates.example"; },
       "the download address must name the archive you upload, \"Update.zip\": \"http://updates.example\" names \"\""},
      {"a file name in Latin-1", [](auto&, auto& f) { WriteFile(f / "maps" / "R\xE9sum\xE9.txt", "x"); },
       "the file name \"maps/R\\xE9sum\\xE9.txt\" is not valid UTF-8: the Updater would install it under another "
       "name" + rename},
      {"a file name with a backslash", [](auto&, auto& f) { WriteFile(f / "a\\b.txt", "x"); },
       "the file name \"a\\b.txt\" holds a backslash, which the Updater takes for a folder separator" + rename},
      {"a folder name ending in a dot",
       [](auto&, auto& f) {
         fs::create_directories(f / "notes.");
         WriteFile(f / "notes." / "a.txt", "x");
       },
       "the file name \"notes.\" ends in a dot or a blank, which the client's file system drops" + rename},
      {"a file name ending in a blank", [](auto&, auto& f) { WriteFile(f / "maps" / "harbour.map ", "x"); },
       "the file name \"maps/harbour.map \" ends in a dot or a blank, which the client's file system drops" + rename},
      {"a file name that reads as a drive", [](auto&, auto& f) { WriteFile(f / "C:autoexec.bat", "x"); },
       "the Updater would skip \"C:autoexec.bat\": its path begins with a drive or a separator or holds a \"..\" "
       "part" + rename},
      {"a folder named after a Windows device",
       [](auto&, auto& f) {
         fs::create_directory(f / "maps" / "Aux");
         WriteFile(f / "maps" / "Aux" / "harbour.map", "x");
       },
       "the Updater would skip \"maps/Aux\": its path part \"Aux\" is a device name Windows reserves" + rename},
      {"a file named after a Windows device, with an extension",
       [](auto&, auto& f) { WriteFile(f / "maps" / "nul.txt", "x"); },
       "the Updater would skip \"maps/nul.txt\": its path part \"nul.txt\" is a device name Windows reserves" +
           rename},
      {"a file name with a character Windows refuses", [](auto&, auto& f) { WriteFile(f / "maps" / "why?.txt", "x"); },
       "the Updater would skip \"maps/why?.txt\": its path part \"why?.txt\" holds '?', which Windows refuses in "
       "names" + rename},
      {"a file name with a control character", [](auto&, auto& f) { WriteFile(f / "a\tb.txt", "x"); },
       "the Updater would skip \"a\tb.txt\": its path part \"a\\x09b.txt\" holds a control character, which "
       "Windows refuses in names" + rename},
      {"version.txt saved with a byte-order mark",
       [](auto&, auto& f) { WriteFile(f / "version.txt", "\xEF\xBB\xBF" "0.3.0.0\r\n"); },
       "version.txt begins with a UTF-8 byte-order mark (EF BB BF), which the Updater reads as part of the version: "
       "players would be offered this update again after installing it; save it as plain text without the mark, "
       "first line 0.3.0.0"},
      {"version.txt saved as UTF-16", [](auto&, auto& f) { WriteFile(f / "version.txt", std::string("\xFF\xFE" "0\0", 4)); },
       "version.txt begins with a UTF-16 byte-order mark (FF FE), which the Updater reads as part of the version: "
       "players would be offered this update again after installing it; save it as plain text without the mark, "
       "first line 0.3.0.0"},
      {"two names differing only in letter case", [](auto&, auto& f) { WriteFile(f / "maps" / "Harbour.map", "x"); },
       "the file names \"maps/Harbour.map\" and \"maps/harbour.map\" differ only in letter case, which the client's "
       "file system does not tell apart: one would replace the other; rename one"},
      {"two folders differing only in letter case", [](auto&, auto& f) {
         fs::create_directory(f / "Maps");
         WriteFile(f / "Maps" / "other.map", "x");
       },
       "the file names \"Maps\" and \"maps\" differ only in letter case, which the client's file system does not "
       "tell apart: one would replace the other; rename one"},
      {"the Updater's private folder among the new files",
       [](auto&, auto& f) {
         fs::create_directory(f / ".Korvanta-Install");
         WriteFile(f / ".Korvanta-Install" / "journal", "x");
       },
       "the name \".Korvanta-Install\" is reserved: the Updater keeps its own records in \".korvanta-install\" and "
       "installs nothing there; rename it"},
      {"a file nobody may read", [](auto&, auto& f) { fs::permissions(f / "maps" / "harbour.map", fs::perms::none); },
       "the file \"maps/harbour.map\" is unreadable (mode 000): players would get it so too; chmod u+r it"},
      {"an archive larger than an Updater can fetch", [](auto& r, auto&) { r.largestArchive = 100; },
       "the archive is larger than 100 bytes, the most an Updater can fetch: publish fewer or smaller files"},
      {"an output folder several levels down, refused late", [this](auto& r, auto& f) {
         r.outFolder = folder_ / "site" / "2024" / "march";
         WriteFile(f / "a\\b.txt", "x");
       },
       "the file name \"a\\b.txt\" holds a backslash, which the Updater takes for a folder separator" + rename},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    StageNewFiles();
    kp::PublishRequest r = Request();
    k.change(r, folder_ / "new");
    const std::set<std::string> before = Everything();
    try {
      kp::Publish(r);
      ADD_FAILURE() << "published";
    } catch (const kp::PublishError& e) {
      EXPECT_EQ(std::string(e.what()), k.error);
    }
    EXPECT_EQ(Everything(), before) << "a refusal left something behind";
  }
}

// Players who installed the page already published must be offered the new release; that is the
// Updater's version rule, which compares only as many parts as the installed version has.
TEST_F(Publisher, RefusesAVersionNotNewerThanThePublishedPageUnlessForced) {
  struct Case {
    const char* published;
    const char* next;
    bool newer;
  } cases[] = {
      {"0.3.0.0", "0.3.0.1", true}, {"0.3.0.0", "0.3.0.0", false}, {"0.3.0.0", "0.2.9.9", false},
      {"1.9", "1.10", true},        {"1.0", "1.0.1", false},       {"1.2.0", "1.2", false},
      {"2.0.1", "2", false},        {"1", "2.0", true},            {"0.3", "0.3.0.0", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.published) + " then " + k.next);
    fs::remove_all(folder_ / "site");
    StageNewFiles();
    WriteFile(folder_ / "new" / "version.txt", std::string(k.published) + "\r\n");
    kp::PublishRequest first = Request();
    first.facts.version = k.published;
    kp::Publish(first);
    const std::string page = ReadFile(folder_ / "site" / "webupdate.htm");
    const std::string archive = ReadFile(folder_ / "site" / "Update.zip");

    WriteFile(folder_ / "new" / "version.txt", std::string(k.next) + "\r\n");
    kp::PublishRequest next = Request();
    next.facts.version = k.next;
    const std::set<std::string> before = Everything();
    try {
      kp::Publish(next);
      EXPECT_TRUE(k.newer) << "published a version players on " << k.published << " are never offered";
    } catch (const kp::PublishError& e) {
      EXPECT_FALSE(k.newer) << e.what();
      EXPECT_EQ(std::string(e.what()),
                "the version " + std::string(k.next) + " is not newer than " + k.published +
                    ", the version of the page already at " + (folder_ / "site" / "webupdate.htm").string() +
                    ": players who installed that one would see \"There is no update available!\"; raise the "
                    "version, or publish with --force");
      EXPECT_EQ(ReadFile(folder_ / "site" / "webupdate.htm"), page);
      EXPECT_EQ(ReadFile(folder_ / "site" / "Update.zip"), archive);
      EXPECT_EQ(Everything(), before);

      next.force = true;
      kp::Publish(next);
      TmxWebUpdate reader;
      reader.TagInfo()->setProductName(u"mxProductName");
      reader.ReadInfoPage(ReadFile(folder_ / "site" / "webupdate.htm"));
      EXPECT_EQ(reader.ProductVersion(), U(k.next)) << "--force did not publish";
    }

    // The rule is the component's own.
    TmxWebUpdate c;
    c.ProductInfo()->setVersion(U(k.published));
    TmxWebUpdateInternals::ProductVersion(c) = U(k.next);
    EXPECT_EQ(kp::IsNewerForUpdater(U(k.published), U(k.next)), TmxWebUpdateInternals::IsNewerVersion(c));
  }
}

// The read-back installs the archive with the Updater's extractor and compares the result with
// the folder: a name, a content or a mode that comes out otherwise is named.
TEST_F(Publisher, TheReadBackNamesWhatTheArchiveWouldInstallOtherwise) {
  fs::create_directories(folder_ / "want" / "maps");
  WriteFile(folder_ / "want" / "Korvanta.exe", "new");
  fs::permissions(folder_ / "want" / "Korvanta.exe", fs::perms(0755));
  WriteFile(folder_ / "want" / "maps" / "harbour.map", "map");
  fs::permissions(folder_ / "want" / "maps" / "harbour.map", fs::perms(0644));
  struct Case {
    const char* why;
    std::function<void(ZipBuilder&)> entries;
    std::string error;  // empty: installs as the folder is
  } cases[] = {
      {"the same tree",
       [](ZipBuilder& z) { z.File("Korvanta.exe", "new", 0755).Folder("maps/").File("maps/harbour.map", "map", 0644); },
       ""},
      {"a name stored with a backslash",
       [](ZipBuilder& z) { z.File("Korvanta.exe", "new", 0755).File("maps\\harbour.map", "map", 0644); }, ""},
      {"a name in other letter case",
       [](ZipBuilder& z) { z.File("Korvanta.exe", "new", 0755).File("maps/Harbour.map", "map", 0644); },
       "the archive read back does not install \"maps/harbour.map\""},
      {"other content",
       [](ZipBuilder& z) { z.File("Korvanta.exe", "old", 0755).File("maps/harbour.map", "map", 0644); },
       "the archive read back installs \"Korvanta.exe\" with other content"},
      {"another mode",
       [](ZipBuilder& z) { z.File("Korvanta.exe", "new", 0644).File("maps/harbour.map", "map", 0644); },
       "the archive read back installs \"Korvanta.exe\" with other permissions"},
      {"an entry the extractor skips",
       [](ZipBuilder& z) { z.File("Korvanta.exe", "new", 0755).File("../maps/harbour.map", "map", 0644); },
       "the archive read back does not install \"maps\""},
      {"one entry more",
       [](ZipBuilder& z) {
         z.File("Korvanta.exe", "new", 0755).File("maps/harbour.map", "map", 0644).File("extra.txt", "x", 0644);
       },
       "the archive read back installs \"extra.txt\", which is not among the new files"},
      {"a file where a folder belongs",
       [](ZipBuilder& z) { z.File("Korvanta.exe", "new", 0755).File("maps", "map", 0644); },
       "the archive read back installs \"maps\" as a file"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    const fs::path archive = folder_ / "case.zip", scratch = folder_ / "scratch";
    fs::remove(archive);
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    ZipBuilder zip(archive.string());
    k.entries(zip);
    zip.Write();
    try {
      kp::CompareInstalledTree(folder_ / "want", archive, scratch);
      EXPECT_EQ(k.error, "") << "taken for the same tree";
    } catch (const kp::PublishError& e) {
      EXPECT_EQ(std::string(e.what()), k.error);
    }
  }
}

// A secret key in a git work tree is one "git add ." from being published: refused there, whether
// ".git" is a folder or the file of a linked work tree, unless the publisher says otherwise.
TEST_F(Publisher, KeygenRefusesASecretKeyInsideAGitWorkTree) {
  const fs::path repo = folder_ / "repo";
  const std::function<void()> gitMarks[] = {
      [&] { fs::create_directories(repo / ".git"); },
      [&] { WriteFile(repo / ".git", "gitdir: /elsewhere/.git/worktrees/repo\n"); },
  };
  for (const auto& mark : gitMarks) {
    fs::remove_all(repo);
    fs::create_directories(repo / "keys");
    mark();
    const fs::path secret = repo / "keys" / "publisher.key", pub = repo / "publisher.pub";
    EXPECT_EQ(kp::GitWorkTreeOf(secret), repo);
    try {
      kp::WriteKeyPair(secret, pub);
      ADD_FAILURE() << "wrote a secret key into a git work tree";
    } catch (const kp::PublishError& e) {
      EXPECT_EQ(std::string(e.what()),
                "refusing to write the secret key " + secret.string() + " inside the git work tree " + repo.string() +
                    ": one \"git add\" there would publish it; write it outside any repository (such as "
                    "~/.korvanta-publisher/publisher.key), or pass --allow-git-work-tree if the path is ignored and "
                    "the repository private");
    }
    EXPECT_FALSE(fs::exists(secret));
    EXPECT_FALSE(fs::exists(pub));

    kp::WriteKeyPair(secret, pub, true);
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Only the secret key matters: its public half may live in the repository.
  kp::WriteKeyPair(folder_ / "outside.key", repo / "outside.pub");
  EXPECT_TRUE(fs::exists(repo / "outside.pub"));
  EXPECT_EQ(kp::GitWorkTreeOf(folder_ / "outside.key"), std::nullopt);
}

TEST_F(Publisher, KeygenKeepsTheSecretKeyPrivateAndNeverReplacesAKey) {
  const fs::path secret = folder_ / "publisher.key", pub = folder_ / "publisher.pub";
  const std::string publicKey = kp::WriteKeyPair(secret, pub);
  EXPECT_EQ(kp::ReadKeyFile(pub), publicKey);
  EXPECT_EQ(platform::PublicKeyOf(kp::ReadKeyFile(secret)), publicKey);
  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string before = ReadFile(secret);
  EXPECT_THROW(kp::WriteKeyPair(secret, folder_ / "other.pub"), kp::PublishError);
  EXPECT_EQ(ReadFile(secret), before);
  EXPECT_FALSE(fs::exists(folder_ / "other.pub"));

  // One file for both keys, however it is written: refused before anything is made.
  try {
    kp::WriteKeyPair(folder_ / "same.key", folder_ / "." / "same.key");
    ADD_FAILURE() << "made a key pair in one file";
  } catch (const kp::PublishError& e) {
    EXPECT_EQ(std::string(e.what()), "the secret key and the public key need two different files");
  }
  EXPECT_FALSE(fs::exists(folder_ / "same.key"));
  // A public key that cannot be written takes its secret key with it.
  EXPECT_THROW(kp::WriteKeyPair(folder_ / "lone.key", folder_ / "missing" / "lone.pub"), kp::PublishError);
  EXPECT_FALSE(fs::exists(folder_ / "lone.key"));
}

// Every window of a published delta must decode, from the old content's bytes its descriptor line
// names, to the new bytes it stands for: that is all a client has. New content made only of the old
// content's chunks, rearranged, gives windows whose every chunk matched; their named old ranges must
// still be the window's prefix.
TEST_F(Publisher, EveryDeltaWindowDecodesFromTheOldRangesItNames) {
  // Old content that ends at a cut the chunker finds by content, so every chunk of it is found again
  // wherever it is moved to.
  std::mt19937_64 random(7);
  std::string noise(3 * 1024 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const auto noiseEnds = platform::ChunkEnds(platform::kReleaseChunkSizes, noise.data(), noise.size());
  ASSERT_GE(noiseEnds.size(), 3u);
  const std::string old = noise.substr(0, noiseEnds[noiseEnds.size() - 2]);
  const std::size_t firstEnd = noiseEnds[0];  // the first chunk's end
  const auto chunksOf = [](const std::string& bytes) {
    std::multiset<std::string> digests;
    std::uint64_t start = 0;
    for (const std::uint64_t end : platform::ChunkEnds(platform::kReleaseChunkSizes, bytes.data(), bytes.size())) {
      digests.insert(platform::DigestHex(platform::DigestOf(bytes.data() + start, end - start)));
      start = end;
    }
    return digests;
  };
  const std::multiset<std::string> oldChunks = chunksOf(old);

  struct Case {
    const char* what;
    std::string now;
  } cases[] = {
      {"the first chunk moved to the end", old.substr(firstEnd) + old.substr(0, firstEnd)},
      {"the first chunk repeated", old.substr(0, firstEnd) + old},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Precondition: the new content holds no chunk the old one lacks.
    for (const std::string& digest : chunksOf(k.now)) ASSERT_EQ(oldChunks.count(digest) > 0, true);

    fs::remove_all(folder_ / "site1");
    fs::remove_all(folder_ / "site2");
    StageNewFiles();
    WriteFile(folder_ / "new" / "big.bin", old);
    kp::PublishRequest first = Request();
    first.outFolder = folder_ / "site1";
    first.chunks.threshold = 1024 * 1024;
    kp::Publish(first);

    WriteFile(folder_ / "new" / "big.bin", k.now);
    WriteFile(folder_ / "new" / "version.txt", "0.3.0.1\r\n");
    kp::PublishRequest next = Request();
    next.facts.version = "0.3.0.1";
    next.outFolder = folder_ / "site2";
    next.chunks.threshold = 1024 * 1024;
    next.chunks.previous = {folder_ / "site1"};
    kp::Publish(next);

    std::string why;
    const auto parsed = platform::ParseChunkDescriptor(ReadFile(folder_ / "site2" / "Update.zip.chunks"), &why);
    ASSERT_TRUE(parsed) << why;
    ASSERT_EQ(parsed->descriptor.deltas.size(), 1u);
    const platform::ChunkDelta& delta = parsed->descriptor.deltas[0];
    const std::string frames = ReadFile(folder_ / "site2" / "deltas" / (delta.sha256 + ".zst"));
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, platform::kMaxDeltaWindowLog);
    for (std::size_t w = 0; w < delta.windows.size(); ++w) {
      const platform::DeltaWindow& window = delta.windows[w];
      std::string prefix;
      for (const platform::ByteRange& r : window.oldRanges) prefix += old.substr(r.offset, r.length);
      std::string made(window.range.length, '\0');
      ZSTD_DCtx_refPrefix(dctx, prefix.data(), prefix.size());
      const std::size_t n = ZSTD_decompressDCtx(dctx, made.data(), made.size(), frames.data() + window.frame.offset,
                                                window.frame.length);
      EXPECT_TRUE(!ZSTD_isError(n) && n == made.size() && made == k.now.substr(window.range.offset, window.range.length))
          << "window " << w << " (new bytes " << window.range.offset << "+" << window.range.length << ", "
          << window.oldRanges.size() << " old ranges of " << prefix.size() << " bytes) does not decode to its bytes";
    }
    ZSTD_freeDCtx(dctx);
  }
}

// A release that reuses an earlier release's chunks names them in that release's pack without
// reading them: the pack must be the one published, byte for byte, where it is read from and where
// it is written to.
TEST_F(Publisher, AnEarlierPackItReusesMustMatchItsDigest) {
  std::mt19937_64 random(11);
  std::string big(2 * 1024 * 1024, '\0');
  for (char& c : big) c = static_cast<char>(random());
  const auto publishBoth = [&](const std::function<void(const fs::path& pack)>& spoil) {
    fs::remove_all(folder_ / "site1");
    fs::remove_all(folder_ / "site2");
    StageNewFiles();
    WriteFile(folder_ / "new" / "big.bin", big);
    kp::PublishRequest first = Request();
    first.outFolder = folder_ / "site1";
    first.chunks.threshold = 1024 * 1024;
    kp::Publish(first);
    std::string why;
    const auto parsed = platform::ParseChunkDescriptor(ReadFile(folder_ / "site1" / "Update.zip.chunks"), &why);
    EXPECT_TRUE(parsed && parsed->descriptor.packs.size() == 1) << why;
    const std::string name = "chunks/" + parsed->descriptor.packs.at(0).sha256 + ".pack";
    spoil(name);

    std::string now = big;
    now.replace(1'000'000, 100, std::string(100, 'x'));
    WriteFile(folder_ / "new" / "big.bin", now);
    WriteFile(folder_ / "new" / "version.txt", "0.3.0.1\r\n");
    kp::PublishRequest next = Request();
    next.facts.version = "0.3.0.1";
    next.outFolder = folder_ / "site2";
    next.chunks.threshold = 1024 * 1024;
    next.chunks.previous = {folder_ / "site1"};
    kp::Publish(next);
    return name;
  };
  const auto flipLastByte = [](const fs::path& path) {
    std::string bytes = ReadFile(path);
    bytes.back() ^= 0x01;
    WriteFile(path, bytes);
  };

  // Damaged in the earlier release, at its size: refused, saying which pack.
  try {
    publishBoth([&](const fs::path& pack) { flipLastByte(folder_ / "site1" / pack); });
    ADD_FAILURE() << "published from a damaged pack";
  } catch (const kp::PublishError& e) {
    EXPECT_NE(std::string(e.what()).find("does not match its digest"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("site1"), std::string::npos) << e.what();
  }

  // A wrong file of the same size already in the output folder under the pack's name: replaced.
  const std::string name = publishBoth([&](const fs::path& pack) {
    fs::create_directories((folder_ / "site2" / pack).parent_path());
    fs::copy_file(folder_ / "site1" / pack, folder_ / "site2" / pack);
    flipLastByte(folder_ / "site2" / pack);
  });
  EXPECT_TRUE(ReadFile(folder_ / "site2" / name) == ReadFile(folder_ / "site1" / name));
}

}  // namespace
}  // namespace korvanta::test
