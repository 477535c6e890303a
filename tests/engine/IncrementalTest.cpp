// Incremental updates: with an installation folder and a page that names a manifest, only the
// entries that differ from the installed files are fetched, with byte ranges, each verified, into
// a small update file that installs like the whole one. Whatever cannot be trusted ends in the
// whole download, verified as always; never in bytes that were not verified.
#include "ArchiveDescription.h"
#include "HashCache.h"
#include "Install.h"
#include "LogCapture.h"
#include "Manifest.h"
#include "RunFixture.h"
#include "Signing.h"
#include "UniqueFd.h"
#include "ZipBuilder.h"
#include "ZipExtractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <atomic>
#include <functional>
#include <map>
#include <numeric>
#include <set>

namespace korvanta::test {
namespace {

namespace p = korvanta::platform;
namespace fs = std::filesystem;
using Events = std::vector<std::string>;

// A comparison that began this long after a stamp saves it: the file had long settled.
constexpr std::int64_t kLongAfter = std::int64_t{3600} * 1'000'000'000;

// A tree of files by path ('/'-separated); a folder's path ends with '/' and has no content.
using Tree = std::map<std::string, std::string>;

Tree Installed(const fs::path& root) {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().lexically_relative(root).generic_string();
    if (name == p::kInstallFolderName) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory())
      tree[name + "/"] = "";
    else
      tree[name] = ReadFile(it->path());
  }
  return tree;
}

void Plant(const fs::path& root, const Tree& tree) {
  for (const auto& [path, content] : tree) {
    if (path.ends_with('/')) {
      fs::create_directories(root / path);
    } else {
      fs::create_directories((root / path).parent_path());
      WriteFile(root / path, content);
      fs::permissions(root / path, fs::perms(0644));
    }
  }
}

// `base` with `update` laid over it: what extracting the update over the installation gives.
Tree Over(Tree base, const Tree& update) {
  for (const auto& [path, content] : update) base[path] = content;
  return base;
}

// Bytes that do not compress, so a record is about as long as its content.
std::string Bytes(std::size_t count, char seed) {
  std::string bytes(count, '\0');
  std::uint32_t state = static_cast<std::uint32_t>(seed) * 2654435761u + 1;
  for (char& b : bytes) {
    state = state * 1664525u + 1013904223u;
    b = static_cast<char>(state >> 24);
  }
  return bytes;
}

const Tree kOld = {
    {"Korvanta.exe", "client 0.2 " + Bytes(40000, 'a')},
    {"data/", ""},
    {"data/map.dat", Bytes(30000, 'm')},
    {"data/old.dat", "only in 0.2"},
    {"readme.txt", "read me"},
    {"version.txt", "0.2\n"},
};
const Tree kNew = {
    {"Korvanta.exe", "client 0.3 " + Bytes(40000, 'b')},
    {"data/", ""},
    {"data/map.dat", Bytes(30000, 'm')},
    {"data/new.dat", Bytes(5000, 'n')},
    {"readme.txt", "read me"},
    {"version.txt", "0.3\n"},
};

struct Published {
  std::string bytes;
  p::Manifest manifest;
  const p::ManifestEntry& Entry(const std::string& path) const {
    for (const p::ManifestEntry& entry : manifest.entries)
      if (entry.path == path) return entry;
    throw std::invalid_argument("no entry " + path);
  }
  // What fetching these entries and the directory costs.
  std::uint64_t Cost(const std::vector<std::string>& paths) const {
    std::uint64_t total = manifest.directory.length;
    for (const std::string& path : paths) total += Entry(path).record.length;
    return total;
  }
};

class Incremental : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    c.setTargetFolder(u"./");
    c.ProductInfo()->setVersion(u"0.2");
    c.setOptions({uoOverwrite});
    c.setInstallationFolder(u"install");
    fs::create_directories(install);
    server.Route("/Update.zip", [this](Connection& connection) {
      if (onArchiveRequest) onArchiveRequest(++archiveRequests);
      Responder()(connection);
    });
  }
  TestHttpServer::Responder Responder() {
    std::lock_guard lock(mutex);
    return served->Responder();
  }

  Published Publish(const Tree& tree, const std::string& version) {
    const fs::path path = folder_ / ("published-" + version + ".zip");
    ZipBuilder builder(path.string());
    for (const auto& [name, content] : tree)
      name.ends_with('/') ? builder.Folder(name) : builder.File(name, content, 0644);
    builder.Write();
    Published published{ReadFile(path), korvanta::publish::DescribeArchive(path.string(), version)};
    fs::remove(path);
    return published;
  }

  static ServedFile::Version Serving(std::string bytes, std::string etag = "\"v1\"") {
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    return {shared->size(),
            [shared](std::uint64_t offset, char* out, std::size_t count) {
              std::copy_n(shared->data() + offset, count, out);
            },
            std::move(etag), ""};
  }

  // The page of version 0.3, signed for `published` when a key is set, the manifest text and the
  // archive's bytes as served.
  void Serve(const Published& published, const std::string& manifestText, const ServedFile::Version& archive) {
    std::string metas = Meta("mxProduct", "Korvanta") + Meta("mxVersion", "0.3") +
                        Meta("mxClientSideName", "Update.zip") + Meta("mxDownload", Url("/Update.zip")) +
                        Meta("mxManifest", Url("/Update.zip.manifest"));
    if (!c.PublicKey().empty()) {
      p::Sha256 hash;
      hash.Update(reinterpret_cast<const unsigned char*>(published.bytes.data()), published.bytes.size());
      metas += Meta("mxSignature", p::SignMessage(publisher.secretKeyBase64,
                                                  *p::UpdateSignatureMessage({"Korvanta", "0.3", "Update.zip", "",
                                                                              hash.FinalHex()})));
    }
    ServePage("/webupdate.htm", metas);
    server.RouteResponse("/Update.zip.manifest", TestHttpServer::Response(200, manifestText));
    std::lock_guard lock(mutex);
    served.emplace(archive);
  }

  std::uint64_t ArchiveBytesSent() {
    const std::vector<std::uint64_t> sent = served->BodyBytesSent();
    return std::accumulate(sent.begin(), sent.end(), std::uint64_t{0});
  }

  // Installs the downloaded file as the Updater does, and gives the installation afterwards.
  Tree Install() {
    p::ZipExtractor extractor;
    extractor.setBaseDirectory(U(install.string()));
    extractor.setFileName(U((folder_ / "Update.zip").string()));
    extractor.ExtractFiles(u"*");
    return Installed(install);
  }

  const p::SigningKeyPair publisher = p::GenerateSigningKeyPair();
  const fs::path install = folder_ / "install";
  std::mutex mutex;
  std::optional<ServedFile> served;
  std::atomic<int> archiveRequests = 0;
  std::function<void(int)> onArchiveRequest;
};

// A manifest whose body and version say 0.3, signed as if for `signedFor`.
std::string SignedFor(const p::Manifest& manifest, const std::string& signedFor, const std::string& secret) {
  const std::string body = p::ManifestText(manifest);
  return body + "signature " + p::SignMessage(secret, *p::ManifestSignatureMessage(signedFor, body)) + "\n";
}

TEST_F(Incremental, EveryWayToTheUpdateEndsInAVerifiedInstallOrTheWholeDownload) {
  enum Outcome { kIncremental, kWhole, kRefused };
  const Published genuine = Publish(kNew, "0.3");
  const Published older = Publish(kOld, "0.2");
  const std::uint64_t changedCost = genuine.Cost({"Korvanta.exe", "data/new.dat", "version.txt"});
  struct Case {
    const char* name;
    bool key;
    Tree installed;
    // The manifest's text (the genuine one, signed when a key is set, when empty).
    std::function<std::string(const p::SigningKeyPair&)> manifest;
    // The archive as served (the genuine one when empty), and what happens between requests.
    std::function<ServedFile::Version()> archive;
    std::function<void(Incremental&, int request)> between;
    Outcome outcome;
    std::uint64_t fetched;  // bytes of the archive sent; 0: the whole archive at least
  };
  const auto signedManifest = [&](const p::Manifest& m) {
    return [m](const p::SigningKeyPair& k) { return p::SignedManifestText(m, k.secretKeyBase64); };
  };
  Tree onlyVersion = kNew;
  onlyVersion["version.txt"] = "0.2\n";
  std::string tampered = genuine.bytes;
  tampered[static_cast<std::size_t>(genuine.Entry("Korvanta.exe").record.offset + 200)] ^= 0x20;
  p::Manifest outside = genuine.manifest, overlapping = genuine.manifest;
  outside.entries.back().record.offset = genuine.manifest.archiveSize + 10;
  overlapping.entries[1].record.offset -= 8;
  const std::vector<Case> cases = {
      {"changed, new and removed entries, signed", true, kOld, {}, {}, {}, kIncremental, changedCost},
      {"changed, new and removed entries, no key", false, kOld, {}, {}, {}, kIncremental, changedCost},
      {"nothing but version.txt changed", true, onlyVersion, {}, {}, {}, kIncremental, genuine.Cost({"version.txt"})},
      {"a record tampered with on the server", true, kOld, {}, [&] { return Serving(tampered); }, {}, kRefused, 0},
      {"a record tampered with on the server, no key, is never installed", false, kOld, {},
       [&] { return Serving(tampered); }, {}, kRefused, 0},
      {"a manifest signed for another version", true, kOld,
       [&](const p::SigningKeyPair& k) { return SignedFor(genuine.manifest, "0.4", k.secretKeyBase64); }, {}, {},
       kWhole, 0},
      {"a manifest signed by someone else", true, kOld,
       [&](const p::SigningKeyPair&) { return SignedFor(genuine.manifest, "0.3", p::GenerateSigningKeyPair().secretKeyBase64); },
       {}, {}, kWhole, 0},
      {"an unsigned manifest with a key set", true, kOld, [&](const p::SigningKeyPair&) { return p::ManifestText(genuine.manifest); },
       {}, {}, kWhole, 0},
      {"the older version's manifest replayed", true, kOld, signedManifest(older.manifest), {}, {}, kWhole, 0},
      {"a record outside the archive", true, kOld, signedManifest(outside), {}, {}, kWhole, 0},
      {"overlapping records", true, kOld, signedManifest(overlapping), {}, {}, kWhole, 0},
      {"a manifest that is not one", true, kOld, [](const p::SigningKeyPair&) { return std::string("<html>404</html>\n"); },
       {}, {}, kWhole, 0},
      {"a server without ranges", true, kOld, {},
       [&] {
         ServedFile::Version v = Serving(genuine.bytes);
         v.ranges = false;
         return v;
       },
       {}, kWhole, 0},
      {"the archive replaced on the server between requests (validator)", true, kOld, {}, {},
       [&](Incremental&, int request) {
         if (request == 2) served->Replace(Serving(genuine.bytes, "\"v2\""));
       },
       kWhole, 0},
      {"the archive replaced on the server between requests (size)", true, kOld, {}, {},
       [&](Incremental&, int request) {
         if (request == 2) served->Replace(Serving(genuine.bytes + "trailing bytes"));
       },
       kRefused, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(install);
    fs::remove(folder_ / "Update.zip");
    Plant(install, k.installed);
    c.setPublicKey(k.key ? U(publisher.publicKeyBase64) : u"");
    const std::string manifest = k.manifest ? k.manifest(publisher)
                                 : k.key    ? p::SignedManifestText(genuine.manifest, publisher.secretKeyBase64)
                                            : p::ManifestText(genuine.manifest);
    Serve(genuine, manifest, k.archive ? k.archive() : Serving(genuine.bytes));
    archiveRequests = 0;
    onArchiveRequest = k.between ? std::function<void(int)>([&](int n) { k.between(*this, n); }) : nullptr;
    EventLog log(c);
    // The download's blocks, without the information page's.
    std::size_t pageBlocks = 0;
    c.setOnBeforeDownload([&, logged = c.OnBeforeDownload()](TmxWebUpdate& s, std::u16string name) {
      pageBlocks = log.blocks.size();
      logged(s, std::move(name));
    });
    LogCapture diagnostics;

    const bool result = c.CheckForAnUpdate();
    const Events collapsed = log.Collapsed();
    ASSERT_GE(collapsed.size(), 3u);
    const Events tail(collapsed.end() - 3, collapsed.end());
    switch (k.outcome) {
      case kIncremental:
        EXPECT_TRUE(result);
        EXPECT_EQ(ArchiveBytesSent(), k.fetched);
        EXPECT_EQ(tail, (Events{"BeforeDownload ./Update.zip", "Download*", "AfterDownload ./Update.zip"}));
        ASSERT_GT(log.blocks.size(), pageBlocks);
        for (std::size_t i = pageBlocks; i < log.blocks.size(); ++i)
          EXPECT_EQ(log.blocks[i].first, static_cast<std::int32_t>(k.fetched));
        for (std::size_t i = pageBlocks + 1; i < log.blocks.size(); ++i) {
          const std::int32_t step = log.blocks[i].second - log.blocks[i - 1].second;
          EXPECT_TRUE(step > 0 && step <= 1025) << "block " << i << " of " << step << " bytes";
        }
        EXPECT_EQ(log.blocks.back().second, static_cast<std::int32_t>(k.fetched));
        EXPECT_LE(ReadFile(folder_ / "Update.zip").size(), k.fetched + 200) << "only the changed entries";
        EXPECT_EQ(Install(), Over(k.installed, kNew)) << "removed files stay";
        break;
      case kWhole:
        EXPECT_TRUE(result);
        EXPECT_TRUE(diagnostics.Has(p::log::kIncremental, "downloading the whole update file"))
            << testing::PrintToString(diagnostics.lines());
        EXPECT_GE(ArchiveBytesSent(), genuine.bytes.size());
        EXPECT_EQ(ReadFile(folder_ / "Update.zip"), genuine.bytes);
        EXPECT_EQ(log.blocks.back(), std::make_pair(static_cast<std::int32_t>(genuine.bytes.size()),
                                                    static_cast<std::int32_t>(genuine.bytes.size())));
        EXPECT_EQ(Install(), Over(k.installed, kNew));
        break;
      case kRefused:
        if (k.key) {
          EXPECT_FALSE(result);
        }
        EXPECT_TRUE(diagnostics.Has(p::log::kIncremental, "downloading the whole update file"))
            << testing::PrintToString(diagnostics.lines());
        if (k.key) {
          EXPECT_FALSE(fs::exists(folder_ / "Update.zip")) << "nothing unverified is left to install";
        } else {
          // Without a key the whole file is taken as it comes, as always; its damaged entry
          // fails the extraction, which installs nothing.
          EXPECT_THROW(Install(), p::EInstallError);
        }
        EXPECT_EQ(Installed(install), k.installed);
        break;
    }
    // Only a verified incremental download leaves the hash cache; anything else touches nothing.
    EXPECT_EQ(fs::exists(install / p::kInstallFolderName), k.outcome == kIncremental);
    // Once each, whatever the path.
    EXPECT_EQ(std::count(log.events.begin(), log.events.end(), "BeforeDownload ./Update.zip"), 1);
    EXPECT_EQ(std::count(log.events.begin(), log.events.end(), "AfterDownload ./Update.zip"), 1);
    EXPECT_EQ(tail.back(), "AfterDownload ./Update.zip");
  }
}

TEST_F(Incremental, TheRequestsAskForTheChangedRecordsInOrderWithTheFirstAnswersValidator) {
  const Published genuine = Publish(kNew, "0.3");
  Plant(install, kOld);
  Serve(genuine, p::ManifestText(genuine.manifest), Serving(genuine.bytes));
  ASSERT_TRUE(c.CheckForAnUpdate());
  std::vector<std::string> ranges;
  for (const std::string& request : server.Requests()) {
    if (!request.starts_with("GET /Update.zip ")) continue;
    const std::size_t at = request.find("Range: bytes=");
    ASSERT_NE(at, std::string::npos) << request;
    std::string line = request.substr(at, request.find("\r\n", at) - at);
    const bool ifRange = request.find("If-Range: \"v1\"\r\n") != std::string::npos;
    ranges.push_back(line + (ifRange ? " +If-Range" : ""));
  }
  const auto range = [&](std::uint64_t from, std::uint64_t to, bool ifRange) {
    return "Range: bytes=" + std::to_string(from) + "-" + std::to_string(to - 1) + (ifRange ? " +If-Range" : "");
  };
  const p::ManifestEntry& exe = genuine.Entry("Korvanta.exe");
  const p::ManifestEntry& added = genuine.Entry("data/new.dat");
  const p::ManifestEntry& version = genuine.Entry("version.txt");
  // version.txt is the last record, so it and the directory are one request.
  ASSERT_EQ(version.record.end(), genuine.manifest.directory.offset);
  EXPECT_EQ(ranges, (std::vector<std::string>{range(exe.record.offset, exe.record.end(), false),
                                              range(added.record.offset, added.record.end(), true),
                                              range(version.record.offset, genuine.manifest.directory.end(), true)}));
}

TEST_F(Incremental, UnsafeOrDuplicatedPathsAndChangedModesAreFetchedAndNeverRead) {
  // Entries the comparison must not trust: a file in the installation's private folder, a folder
  // reached through a link, a file with other permission bits, and a path listed twice (the
  // later entry is the one installed, so the earlier alone must never be).
  Tree published = kNew;
  published[".korvanta-install/x"] = "private";
  published["twice.daX"] = "earlier copy";  // sorts first; renamed to twice.dat once written
  published["twice.dat"] = "later copy";
  const fs::path zip = folder_ / "dupes.zip";
  {
    ZipBuilder builder(zip.string());
    for (const auto& [name, content] : published)
      name.ends_with('/') ? builder.Folder(name) : builder.File(name, content, name == "readme.txt" ? 0755 : 0644);
    builder.Write();
  }
  RenameEntries(zip.string(), "twice.daX", "twice.dat");
  const Published genuine{ReadFile(zip), korvanta::publish::DescribeArchive(zip.string(), "0.3")};
  Tree installed = kNew;
  installed["version.txt"] = "0.2\n";
  installed["twice.dat"] = "later copy";
  installed[".korvanta-install/x"] = "private";
  Plant(install, installed);
  // The same bytes as published, but through a link: a link is never followed.
  fs::remove_all(install / "data");
  fs::create_directories(folder_ / "elsewhere");
  Plant(folder_ / "elsewhere", {{"map.dat", kNew.at("data/map.dat")}, {"new.dat", kNew.at("data/new.dat")}});
  fs::create_directory_symlink(folder_ / "elsewhere", install / "data");
  Serve(genuine, p::ManifestText(genuine.manifest), Serving(genuine.bytes));

  LogCapture diagnostics;
  ASSERT_TRUE(c.CheckForAnUpdate()) << testing::PrintToString(diagnostics.lines());
  std::vector<std::string> fetched;
  {
    int error = 0;
    // Without ZIP_CHECKCONS, which refuses a name listed twice.
    zip_t* archive = zip_open((folder_ / "Update.zip").c_str(), ZIP_RDONLY, &error);
    ASSERT_NE(archive, nullptr) << "error " << error;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i)
      fetched.emplace_back(zip_get_name(archive, static_cast<zip_uint64_t>(i), 0));
    zip_discard(archive);
  }
  EXPECT_EQ(fetched, (std::vector<std::string>{".korvanta-install/x", "data/", "data/map.dat", "data/new.dat", "readme.txt",
                                               "twice.dat", "twice.dat", "version.txt"}));
}

// Where an entry lands is one rule: whatever the spelling of the stored names, fetching only the
// differing entries installs the same tree as extracting the whole archive (a later entry landing
// on the same file wins over an earlier one).
TEST_F(Incremental, BothUpdatePathsInstallTheSameTreeWhateverTheNamesSpelling) {
  using Entries = std::vector<std::pair<std::string, std::string>>;  // stored name, content; in order
  struct Case {
    const char* name;
    Entries entries;
    Tree installed;
  };
  const std::vector<Case> cases = {
      {"a trailing dot, then the plain name", {{"readme.txt.", "A"}, {"readme.txt", "B"}}, {{"readme.txt", "B"}}},
      {"a trailing blank, then the plain name", {{"readme.txt ", "A"}, {"readme.txt", "B"}}, {{"readme.txt", "B"}}},
      {"the plain name, then dots and blanks", {{"readme.txt", "B"}, {"readme.txt. .", "A"}}, {{"readme.txt", "A"}}},
      {"a folder part with a trailing dot",
       {{"data./map.dat", "A"}, {"data/map.dat", "B"}},
       {{"data/", ""}, {"data/map.dat", "B"}}},
      {"a lone name with a trailing dot", {{"notes.txt.", "new"}}, {{"notes.txt", "old"}}},
      {"letter case", {{"Data/Map.dat", "A"}, {"data/map.dat", "B"}}, {{"data/", ""}, {"data/map.dat", "B"}}},
      {"a ./ part", {{"./readme.txt", "A"}, {"readme.txt", "B"}}, {{"readme.txt", "B"}}},
      {"a backslash", {{"data\\map.dat", "A"}, {"data/map.dat", "B"}}, {{"data/", ""}, {"data/map.dat", "B"}}},
      {"one name twice", {{"twice.dat", "A"}, {"twice.dat", "B"}}, {{"twice.dat", "B"}}},
      {"the private folder in other letter case", {{".KORVANTA-INSTALL/x", "A"}, {"readme.txt", "B"}},
       {{"readme.txt", "old"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // libzip writes no name twice: a placeholder of the same length is renamed after writing.
    const fs::path zip = folder_ / "spelling.zip";
    std::vector<std::pair<std::string, std::string>> renamed;
    {
      ZipBuilder builder(zip.string());
      std::set<std::string> written;
      for (const auto& [name, content] : k.entries) {
        std::string stored = name;
        if (!written.insert(name).second) {
          stored.back() = '#';
          renamed.emplace_back(stored, name);
        }
        builder.File(stored, content, 0644);
      }
      builder.Write();
    }
    for (const auto& [from, to] : renamed) RenameEntries(zip.string(), from, to);
    const Published published{ReadFile(zip), korvanta::publish::DescribeArchive(zip.string(), "0.3")};

    const fs::path whole = folder_ / "whole";
    fs::remove_all(whole);
    Plant(whole, k.installed);
    p::ZipExtractor extractor;
    extractor.setBaseDirectory(U(whole.string()));
    extractor.setFileName(U(zip.string()));
    extractor.ExtractFiles(u"*");

    fs::remove_all(install);
    fs::remove(folder_ / "Update.zip");
    Plant(install, k.installed);
    Serve(published, p::ManifestText(published.manifest), Serving(published.bytes));
    c.ProductInfo()->setVersion(u"0.2");
    LogCapture diagnostics;
    ASSERT_TRUE(c.CheckForAnUpdate());
    EXPECT_FALSE(diagnostics.Has(p::log::kIncremental, "downloading the whole update file"))
        << testing::PrintToString(diagnostics.lines());
    EXPECT_EQ(Install(), Installed(whole));
  }
}

TEST_F(Incremental, AnAbortOnTheIncrementalPathEndsTheDownloadWithoutTheWholeFile) {
  const Published genuine = Publish(kNew, "0.3");
  Plant(install, kOld);
  Serve(genuine, p::ManifestText(genuine.manifest), Serving(genuine.bytes));
  EventLog log(c);
  bool comparing = false;
  c.setOnBeforeDownload([&](TmxWebUpdate&, std::u16string) { comparing = true; });
  services.onProcessMessages = [&] {
    if (comparing) c.Abort();
  };
  EXPECT_FALSE(c.CheckForAnUpdate());
  EXPECT_EQ(archiveRequests, 0);
  EXPECT_FALSE(fs::exists(folder_ / "Update.zip"));
  EXPECT_EQ(log.Collapsed().back(), "AfterDownload ./Update.zip");
  EXPECT_EQ(std::count(log.events.begin(), log.events.end(), "DownloadError"), 0);
  EXPECT_EQ(Installed(install), kOld);
}

// The message pass after the very last block is the last chance to abort: an Abort there must not
// let the small archive be written and installed.
TEST_F(Incremental, AnAbortDuringTheLastBlocksMessagePassEndsTheDownload) {
  const Published genuine = Publish(kNew, "0.3");
  Plant(install, kOld);
  Serve(genuine, p::ManifestText(genuine.manifest), Serving(genuine.bytes));
  EventLog log(c);
  bool downloading = false;  // the page's transfer reports its blocks too
  bool lastBlock = false;
  c.setOnBeforeDownload([&](TmxWebUpdate&, std::u16string) { downloading = true; });
  c.setOnDownload([&](TmxWebUpdate&, std::int32_t total, std::int32_t done) {
    lastBlock = downloading && total > 0 && done == total;
  });
  services.onProcessMessages = [&] {
    if (lastBlock) c.Abort();
  };
  EXPECT_FALSE(c.CheckForAnUpdate());
  EXPECT_TRUE(lastBlock) << "the incremental fetch reached its last block";
  EXPECT_FALSE(fs::exists(folder_ / "Update.zip")) << "neither the small archive nor the whole file";
  EXPECT_EQ(std::count(log.events.begin(), log.events.end(), "DownloadError"), 0);
  EXPECT_EQ(Installed(install), kOld);
}

// A handler's error ends the incremental download as a failed one, and the log says what it was.
TEST_F(Incremental, AHandlersErrorEndsTheDownloadAndIsLogged) {
  const Published genuine = Publish(kNew, "0.3");
  const struct {
    const char* name;
    std::function<void()> raise;
    const char* logged;
  } cases[] = {
      {"a standard exception", [] { throw std::runtime_error("the handler failed"); }, "the handler failed"},
      {"anything else", [] { throw 42; }, "unknown exception"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(install);
    fs::remove(folder_ / "Update.zip");
    Plant(install, kOld);
    Serve(genuine, p::ManifestText(genuine.manifest), Serving(genuine.bytes));
    c.ProductInfo()->setVersion(u"0.2");
    bool downloading = false;
    c.setOnBeforeDownload([&](TmxWebUpdate&, std::u16string) { downloading = true; });
    c.setOnDownload([&](TmxWebUpdate&, std::int32_t, std::int32_t) {
      if (downloading) k.raise();
    });
    LogCapture diagnostics;
    EXPECT_FALSE(c.CheckForAnUpdate());
    EXPECT_TRUE(diagnostics.Has(p::log::kIncremental, std::string("the download ended on an error: ") + k.logged))
        << testing::PrintToString(diagnostics.lines());
    EXPECT_FALSE(fs::exists(folder_ / "Update.zip"));
    EXPECT_EQ(Installed(install), kOld);
  }
}

TEST_F(Incremental, AnInterruptedInstallationIsNotComparedAndTheWholeFileIsFetched) {
  const Published genuine = Publish(kNew, "0.3");
  Plant(install, kNew);  // looks current, but its recovery may put the old files back
  fs::create_directories(install / p::kInstallFolderName);
  WriteFile(install / p::kInstallFolderName / "journal", "korvanta-install 1\n");
  Serve(genuine, p::ManifestText(genuine.manifest), Serving(genuine.bytes));
  LogCapture diagnostics;
  ASSERT_TRUE(c.CheckForAnUpdate());
  EXPECT_TRUE(diagnostics.Has(p::log::kIncremental, "interrupted installation"));
  EXPECT_EQ(ReadFile(folder_ / "Update.zip"), genuine.bytes);
}

TEST_F(Incremental, TheHashCacheSkipsHashingUntilAFileChangesAndSurvivesTheInstall) {
  const Published genuine = Publish(kNew, "0.3");
  Tree installed = kNew;
  installed["version.txt"] = "0.2\n";
  Plant(install, installed);
  Serve(genuine, p::ManifestText(genuine.manifest), Serving(genuine.bytes));
  ASSERT_TRUE(c.CheckForAnUpdate());
  EXPECT_EQ(ArchiveBytesSent(), genuine.Cost({"version.txt"}));
  EXPECT_EQ(Install(), kNew);
  ASSERT_TRUE(fs::exists(install / p::kInstallFolderName / p::kHashCacheName)) << "the install kept the cache";

  // A cache that claims another digest for a file's exact stamp is believed: the file is not read.
  const p::UniqueFd base(::open(install.c_str(), O_RDONLY | O_DIRECTORY));
  p::HashCache cache = p::HashCache::Load(base.get());
  struct stat info {};
  ASSERT_EQ(::stat((install / "readme.txt").c_str(), &info), 0);
  ASSERT_TRUE(cache.Find("readme.txt", p::StampOf(info))) << "hashed files are remembered";
  cache.Remember("readme.txt", p::StampOf(info), std::string(64, 'f'));
  ASSERT_TRUE(cache.Save(base.get(), p::StampOf(info).changedNs + kLongAfter));
  const std::uint64_t before = ArchiveBytesSent();
  fs::remove(folder_ / "Update.zip");
  c.ProductInfo()->setVersion(u"0.2");
  ASSERT_TRUE(c.CheckForAnUpdate());
  EXPECT_EQ(ArchiveBytesSent() - before, genuine.Cost({"readme.txt"}));

  // Rewritten in place with the right bytes: the stamp differs, so it is hashed and found equal.
  WriteFile(install / "readme.txt", kNew.at("readme.txt"));
  c.ProductInfo()->setVersion(u"0.2");
  ASSERT_TRUE(c.CheckForAnUpdate());
  EXPECT_EQ(ArchiveBytesSent() - before, genuine.Cost({"readme.txt"}) + genuine.Cost({}));
}

TEST(HashCache, ADamagedCacheIsEmptyAndASavedOneHoldsOnlyWhatWasRemembered) {
  TestEnvironment environment;
  const p::UniqueFd base(::open(".", O_RDONLY | O_DIRECTORY));
  const p::FileStamp stamp{10, 20, 30, 40};
  const std::string digest(64, 'a');
  p::HashCache cache = p::HashCache::Load(base.get());
  EXPECT_FALSE(cache.Find("a", stamp));
  cache.Remember("a b/c", stamp, digest);
  ASSERT_TRUE(cache.Save(base.get(), kLongAfter));
  const fs::path file = environment.folder() / p::kInstallFolderName / p::kHashCacheName;
  const std::string saved = ReadFile(file);
  EXPECT_EQ(p::HashCache::Load(base.get()).Find("a b/c", stamp), digest);
  for (const p::FileStamp& other : {p::FileStamp{11, 20, 30, 40}, p::FileStamp{10, 21, 30, 40},
                                    p::FileStamp{10, 20, 31, 40}, p::FileStamp{10, 20, 30, 41}})
    EXPECT_FALSE(p::HashCache::Load(base.get()).Find("a b/c", other));

  const struct {
    const char* why;
    std::string text;
  } damaged[] = {
      {"another first line", "korvanta-hash-cache 2\n" + saved.substr(saved.find('\n') + 1)},
      {"cut short", saved.substr(0, saved.size() - 1)},
      {"a digest in capitals", saved + "10 20 30 40 " + std::string(64, 'A') + " x\n"},
      {"a negative size", saved + "-10 20 30 40 " + digest + " x\n"},
      {"no path", saved + "10 20 30 40 " + digest + "\n"},
      {"empty", ""},
  };
  // One bad line discards the whole cache, the good lines with it.
  for (const auto& k : damaged) {
    SCOPED_TRACE(k.why);
    WriteFile(file, k.text);
    const p::HashCache read = p::HashCache::Load(base.get());
    EXPECT_FALSE(read.Find("a b/c", stamp));
    EXPECT_FALSE(read.Find("x", stamp));
  }

  // Only what this comparison remembered is saved again; no temporary file stays.
  WriteFile(file, saved);
  p::HashCache next = p::HashCache::Load(base.get());
  next.Remember("d", stamp, digest);
  ASSERT_TRUE(next.Save(base.get(), kLongAfter));
  EXPECT_FALSE(p::HashCache::Load(base.get()).Find("a b/c", stamp));
  EXPECT_EQ(p::HashCache::Load(base.get()).Find("d", stamp), digest);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  // The install's recovery finds no journal beside it and leaves it alone.
  EXPECT_EQ(p::RecoverInstallation(environment.folder().string()), p::RecoveryOutcome::kNothingToDo);
  EXPECT_TRUE(fs::exists(file));
}

TEST(HashCache, AFileChangedShortlyBeforeTheComparisonBeganIsNotSaved) {
  // A file rewritten with the same size within one timestamp tick of being hashed keeps its stamp,
  // so its digest is remembered only once its stamp is old enough that no such tick can follow.
  TestEnvironment environment;
  const p::UniqueFd base(::open(".", O_RDONLY | O_DIRECTORY));
  constexpr std::int64_t kSecond = 1'000'000'000;
  constexpr std::int64_t kBegan = 1'700'000'000 * kSecond;  // when the comparison began hashing
  const std::string digest(64, 'a');
  const struct {
    const char* why;
    std::int64_t modifiedNs, changedNs;
    bool saved;
  } cases[] = {
      {"modified and changed a minute before", kBegan - 60 * kSecond, kBegan - 60 * kSecond, true},
      {"changed just before (same tick)", kBegan - 60 * kSecond, kBegan - 1, false},
      {"changed a second before", kBegan - 60 * kSecond, kBegan - kSecond, false},
      {"changed while it was hashed", kBegan - 60 * kSecond, kBegan + kSecond, false},
      {"modified time set into the future", kBegan + 3600 * kSecond, kBegan - 60 * kSecond, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.why);
    const p::FileStamp stamp{10, k.modifiedNs, k.changedNs, 40};
    p::HashCache cache;
    cache.Remember("f", stamp, digest);
    ASSERT_TRUE(cache.Save(base.get(), kBegan));
    EXPECT_EQ(p::HashCache::Load(base.get()).Find("f", stamp).has_value(), k.saved);
  }
}

TEST_F(Incremental, AFileHashedInTheTickItWasWrittenIsHashedAgainNextTime) {
  const Published genuine = Publish(kNew, "0.3");
  Tree installed = kNew;
  installed["version.txt"] = "0.2\n";
  Plant(install, installed);
  struct stat info {};
  ASSERT_EQ(::stat((install / "readme.txt").c_str(), &info), 0);
  // The comparison begins the instant readme.txt was written.
  services.wallClockNs = p::StampOf(info).changedNs;
  Serve(genuine, p::ManifestText(genuine.manifest), Serving(genuine.bytes));
  ASSERT_TRUE(c.CheckForAnUpdate());
  EXPECT_EQ(ArchiveBytesSent(), genuine.Cost({"version.txt"}));
  const p::UniqueFd base(::open(install.c_str(), O_RDONLY | O_DIRECTORY));
  EXPECT_FALSE(p::HashCache::Load(base.get()).Find("readme.txt", p::StampOf(info)));
}

}  // namespace
}  // namespace korvanta::test
