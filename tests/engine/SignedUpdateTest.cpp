// Signed updates: with a publisher's key set, the update file takes its name only when the page's
// signature verifies for the page facts that decide the install and the file's digest. A page
// that differs from what was signed, in any of those facts or in the archive, leaves the
// installation exactly as it was: nothing created, emptied, deleted or started.
#include "Log.h"
#include "LogCapture.h"
#include "RunFixture.h"
#include "Signing.h"

#include <algorithm>
#include <map>

namespace korvanta::test {
namespace {

using Events = std::vector<std::string>;
namespace p = korvanta::platform;
namespace fs = std::filesystem;

std::string Sha256Hex(const std::string& bytes) {
  p::Sha256 hash;
  hash.Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hash.FinalHex();
}

// Every entry below `root`, links not followed: a file by its digest, a link by its target.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    if (entry.is_symlink())
      entries[name] = "link to " + fs::read_symlink(entry.path()).string();
    else if (entry.is_directory())
      entries[name] = "folder";
    else
      entries[name] = "file " + Sha256Hex(ReadFile(entry.path()));
  }
  return entries;
}


// The facts a page shows, as the publisher signed them unless a test changes one.
struct Facts {
  std::string product = "Korvanta", version = "0.3", client = "Update.zip", run = "";
};

// A folder beside the test's working folder, so outside the target folder; removed afterwards.
struct OutsideFolder {
  OutsideFolder() : path(fs::temp_directory_path() / ("korvanta-outside-" + std::to_string(getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~OutsideFolder() { fs::remove_all(path); }
  OutsideFolder(const OutsideFolder&) = delete;
  OutsideFolder& operator=(const OutsideFolder&) = delete;
  const fs::path path;
};

class SignedUpdate : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    c.setTargetFolder(u".\\");
    c.ProductInfo()->setVersion(u"0.2.0.0");
    c.setOptions({uoRunUpdate, uoOverwrite});
  }
  std::string SignatureFor(const Facts& f, const std::string& bytes, const p::SigningKeyPair& by) const {
    const std::string digest = Sha256Hex(bytes);
    return p::SignMessage(by.secretKeyBase64,
                          *p::UpdateSignatureMessage({f.product, f.version, f.client, f.run, digest}));
  }
  // Serves the page with these facts and the archive; the signature line only when given.
  void Serve(const Facts& f, const std::string& bytes, const std::optional<std::string>& signature) {
    std::string metas = Meta("mxProduct", f.product) + Meta("mxVersion", f.version) +
                        Meta("mxClientSideName", f.client) + Meta("mxDownload", Url("/Update.zip")) +
                        Meta("mxRunParameters", f.run);
    if (signature) metas += Meta("mxSignature", *signature);
    ServePage("/webupdate.htm", metas);
    server.RouteResponse("/Update.zip", TestHttpServer::Response(200, bytes));
  }
  static Events Tail(const Events& events, std::size_t count) {
    return Events(events.end() - static_cast<std::ptrdiff_t>(std::min(count, events.size())), events.end());
  }

  const p::SigningKeyPair publisher = p::GenerateSigningKeyPair();
  const p::SigningKeyPair stranger = p::GenerateSigningKeyPair();
  const std::string archive = "PK\x03\x04 the new client " + std::string(5000, 'x');
  const std::string garbage = std::string(3000, '\x5a') + "not the publisher's archive";
  const std::string genuine = SignatureFor(Facts{}, archive, publisher);
};

TEST_F(SignedUpdate, AGenuinePageReplacesTheFileOnlyOnceVerifiedAndStartsItWithItsParameters) {
  Facts facts;
  facts.run = "-quiet";
  Serve(facts, archive, SignatureFor(facts, archive, publisher));
  WriteFile(folder_ / "Update.zip", "the old archive");
  c.setPublicKey(U(publisher.publicKeyBase64));
  EventLog log(c);
  std::vector<std::string> seenWhileDownloading;
  auto logged = c.OnDownload();
  c.setOnDownload([&](TmxWebUpdate& s, std::int32_t total, std::int32_t done) {
    seenWhileDownloading.push_back(ReadFile(folder_ / "Update.zip"));
    logged(s, total, done);
  });
  EXPECT_TRUE(c.CheckForAnUpdate());
  EXPECT_EQ(ReadFile(folder_ / "Update.zip"), archive);
  ASSERT_FALSE(seenWhileDownloading.empty());
  for (const std::string& seen : seenWhileDownloading) EXPECT_EQ(seen, "the old archive");
  EXPECT_EQ(Snapshot(folder_), (std::map<std::string, std::string>{{"Update.zip", "file " + Sha256Hex(archive)}}))
      << "no temporary file stays behind";
  EXPECT_EQ(Tail(log.Collapsed(), 3),
            (Events{"BeforeDownload .\\Update.zip", "Download*", "AfterDownload .\\Update.zip"}));
  ASSERT_EQ(services.shellCalls.size(), 1u);
  EXPECT_EQ(services.shellCalls[0].file, u".\\Update.zip");
  EXPECT_EQ(services.shellCalls[0].parameters, std::optional<std::u16string>(u"-quiet"));
}

TEST_F(SignedUpdate, AnythingButTheRightSignatureIsRefusedAndTheOldFileStaysAsItWas) {
  std::string tampered = archive;
  tampered[tampered.size() / 2] ^= 0x01;
  std::string flipped = genuine;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  Facts older;
  older.version = "0.2";
  // The earlier form of the message, "version LF digest": it bound neither the name nor the
  // parameters, so a key accepts it no longer.
  const std::string earlierForm = p::SignMessage(publisher.secretKeyBase64, "0.3\n" + Sha256Hex(archive));
  const Events upFront = {"GetClientFileName .\\Update.zip", "DownloadError"};
  const Events afterTransfer = {"BeforeDownload .\\Update.zip", "Download*", "DownloadError",
                                "AfterDownload .\\Update.zip"};
  struct Case {
    const char* attack;
    std::string served;
    std::optional<std::string> signature;
    std::string publicKey;
    Events tail;
    std::string reason;  // in the signature diagnostic
  } cases[] = {
      {"unsigned archive", archive, std::nullopt, publisher.publicKeyBase64, upFront, "carries no signature"},
      {"empty signature", archive, "", publisher.publicKeyBase64, upFront, "carries no signature"},
      {"signature that is not base64", archive, "not base64 at all!", publisher.publicKeyBase64, upFront,
       "not base64 of a 64-byte"},
      {"signature of the wrong length", archive, genuine.substr(0, 44), publisher.publicKeyBase64, upFront,
       "not base64 of a 64-byte"},
      {"public key that is not a key", archive, genuine, "c2hvcnQ=", upFront, "public key is not"},
      {"signature with one character changed", archive, flipped, publisher.publicKeyBase64, afterTransfer,
       "does not verify"},
      {"archive signed by another key", archive, SignatureFor(Facts{}, archive, stranger), publisher.publicKeyBase64,
       afterTransfer, "does not verify"},
      {"old archive replayed with its signature for another version", archive, SignatureFor(older, archive, publisher),
       publisher.publicKeyBase64, afterTransfer, "does not verify"},
      {"archive changed by one byte", tampered, genuine, publisher.publicKeyBase64, afterTransfer, "does not verify"},
      {"signature over the earlier message form", archive, earlierForm, publisher.publicKeyBase64, afterTransfer,
       "does not verify"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.attack);
    services.shellCalls.clear();
    WriteFile(folder_ / "Update.zip", "the old archive");
    const auto before = Snapshot(folder_);
    Serve(Facts{}, k.served, k.signature);
    c.setPublicKey(U(k.publicKey));
    EventLog log(c);
    LogCapture diagnostics;
    EXPECT_FALSE(c.CheckForAnUpdate());
    EXPECT_EQ(Snapshot(folder_), before);
    EXPECT_EQ(Tail(log.Collapsed(), k.tail.size()), k.tail);
    EXPECT_TRUE(services.shellCalls.empty());
    EXPECT_TRUE(diagnostics.Has(p::log::kSignature, k.reason)) << testing::PrintToString(diagnostics.lines());
  }
}

// The attacks of a plain-HTTP network on a keyed Updater: the genuine page with one fact changed,
// served with a garbage body and with the genuine signed archive. None may touch the installation.
TEST_F(SignedUpdate, APageWithAnyChangedSignedFactLeavesTheInstallationByteIdentical) {
  const OutsideFolder outside;
  WriteFile(outside.path / "profile.dat", "the player's profile");
  WriteFile(folder_ / "Korvanta.exe", "the old client");
  WriteFile(folder_ / "version.txt", "0.2.0.0\r\n");
  fs::create_directories(folder_ / "data");
  WriteFile(folder_ / "data" / "pack.pak", "the old pack");
  fs::create_directory_symlink(outside.path, folder_ / "saves");
  const auto installation = Snapshot(folder_);
  const auto beyond = Snapshot(outside.path);
  c.setPublicKey(U(publisher.publicKeyBase64));

  struct Change {
    const char* what;
    std::function<void(Facts&)> apply;
    bool beforeTransfer;  // refused before OnBeforeDownload
  } changes[] = {
      {"names the client executable", [](Facts& f) { f.client = "Korvanta.exe"; }, false},
      {"names the version file", [](Facts& f) { f.client = "version.txt"; }, false},
      {"names a file in a subfolder", [](Facts& f) { f.client = "data/pack.pak"; }, false},
      {"names a file through a folder linked outside", [](Facts& f) { f.client = "saves/profile.dat"; }, true},
      {"changes the run parameters", [](Facts& f) { f.run = "--wipe-saves"; }, false},
      {"changes the version", [](Facts& f) { f.version = "0.4"; }, false},
      {"changes the product name", [](Facts& f) { f.product = "Another product"; }, false},
  };
  const std::pair<const char*, std::string> bodies[] = {{"garbage body", garbage}, {"genuine archive", archive}};
  for (const Change& change : changes) {
    for (const auto& [bodyName, body] : bodies) {
      SCOPED_TRACE(std::string(change.what) + ", " + bodyName);
      services.shellCalls.clear();
      Facts shown;
      change.apply(shown);
      Serve(shown, body, genuine);
      EventLog log(c);
      EXPECT_FALSE(c.CheckForAnUpdate());
      EXPECT_EQ(Snapshot(folder_), installation);
      EXPECT_EQ(Snapshot(outside.path), beyond);
      EXPECT_TRUE(services.shellCalls.empty()) << "nothing is started";
      const Events events = log.Collapsed();
      EXPECT_NE(std::find(events.begin(), events.end(), "DownloadError"), events.end());
      const bool transferred = std::find_if(events.begin(), events.end(), [](const std::string& e) {
                                 return e.starts_with("BeforeDownload");
                               }) != events.end();
      EXPECT_EQ(transferred, !change.beforeTransfer);
    }
  }

  // The genuine page still installs.
  Serve(Facts{}, archive, genuine);
  const EventLog log(c);  // the table's logs are gone: their handlers must not outlive them
  EXPECT_TRUE(c.CheckForAnUpdate());
  EXPECT_EQ(ReadFile(folder_ / "Update.zip"), archive);
  EXPECT_EQ(services.shellCalls.size(), 1u);
}

// With or without a key, no symbolic link on the path below the target folder is followed: the
// download fails with OnDownloadError before anything is written.
TEST_F(SignedUpdate, ASymbolicLinkOnThePathFailsTheDownloadBeforeAnythingIsWritten) {
  const OutsideFolder outside;
  WriteFile(outside.path / "profile.dat", "the player's profile");
  WriteFile(outside.path / "target.zip", "a file elsewhere");
  fs::create_directories(folder_ / "data");
  WriteFile(folder_ / "data" / "u.zip", "inside");
  fs::create_directory_symlink(outside.path, folder_ / "saves");
  fs::create_symlink(outside.path / "target.zip", folder_ / "linked.zip");
  fs::create_directory_symlink(folder_ / "data", folder_ / "alias");
  const auto installation = Snapshot(folder_);
  const auto beyond = Snapshot(outside.path);
  struct Case {
    const char* why;
    std::string client;
  } cases[] = {
      {"a folder linked outside", "saves/profile.dat"},
      {"a folder linked outside, a new file", "saves/new.zip"},
      {"the file itself a link outside", "linked.zip"},
      {"a folder linked to another folder inside", "alias/u.zip"},
  };
  for (const bool keyed : {false, true}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.why) + (keyed ? ", with a key" : ", without a key"));
      Facts facts;
      facts.client = k.client;
      Serve(facts, archive, SignatureFor(facts, archive, publisher));
      c.setPublicKey(keyed ? U(publisher.publicKeyBase64) : u"");
      EventLog log(c);
      LogCapture diagnostics;
      EXPECT_FALSE(c.CheckForAnUpdate());
      EXPECT_EQ(Snapshot(folder_), installation);
      EXPECT_EQ(Snapshot(outside.path), beyond);
      const Events events = log.Collapsed();
      EXPECT_EQ(events.back(), "DownloadError");
      const auto transfers = std::count_if(events.begin(), events.end(),
                                           [](const std::string& e) { return e.starts_with("BeforeDownload"); });
      EXPECT_EQ(transfers, 0);
      EXPECT_TRUE(diagnostics.Has(p::log::kDownload, "symbolic link")) << testing::PrintToString(diagnostics.lines());
      EXPECT_EQ(server.Paths().back(), "/webupdate.htm") << "the archive is never requested";
    }
  }
}

TEST_F(SignedUpdate, WithoutAKeyTheArchiveIsTakenAsItComes) {
  Serve(Facts{}, archive, std::nullopt);
  EXPECT_TRUE(c.CheckForAnUpdate());
  EXPECT_EQ(ReadFile(folder_ / "Update.zip"), archive);
  EXPECT_EQ(services.shellCalls.size(), 1u);
}

TEST_F(SignedUpdate, ATruncatedDownloadLeavesNoTraceWithOneErrorEvent) {
  Serve(Facts{}, archive, genuine);
  // Announces the whole archive, sends half of it and closes.
  server.RouteResponse("/Update.zip", "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(archive.size()) +
                                          "\r\n\r\n" + archive.substr(0, archive.size() / 2));
  c.setPublicKey(U(publisher.publicKeyBase64));
  EventLog log(c);
  EXPECT_FALSE(c.CheckForAnUpdate());
  EXPECT_TRUE(fs::is_empty(folder_));
  const Events events = log.Collapsed();
  EXPECT_EQ(std::count(events.begin(), events.end(), "DownloadError"), 1);
}

TEST_F(SignedUpdate, AClientFileNameThatLeavesTheFolderIsRefusedUnlessTheHostChoosesThePath) {
  const OutsideFolder outside;
  const std::string away = outside.path.filename().string();
  struct Case {
    const char* attack;
    std::string name;
  } cases[] = {
      {"parent step", "../" + away + "/x.zip"},
      {"parent step with backslashes", "..\\" + away + "\\x.zip"},
      {"absolute path", (outside.path / "x.zip").string()},
      {"drive-qualified path", "C:x.zip"},
      {"stream of a file inside", "Update.zip:x"},
      {"parent step after a folder", "sub/../../" + away + "/x.zip"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.attack);
    ServePage("/webupdate.htm", Meta("mxProduct", "K") + Meta("mxVersion", "0.3") + Meta("mxClientSideName", k.name) +
                                    Meta("mxDownload", Url("/Update.zip")));
    server.RouteResponse("/Update.zip", TestHttpServer::Response(200, archive));
    EventLog log(c);
    LogCapture diagnostics;
    EXPECT_FALSE(c.CheckForAnUpdate());
    // The host is asked with the path worked out from the page, then the page's name is refused.
    EXPECT_EQ(Tail(log.Collapsed(), 2), (Events{"GetClientFileName .\\" + k.name, "DownloadError"}));
    EXPECT_TRUE(diagnostics.Has(p::log::kDownload, "leaves the target folder"));
    EXPECT_TRUE(fs::is_empty(outside.path));
    EXPECT_TRUE(fs::is_empty(folder_));

    // A host that puts the file where it wants is obeyed.
    c.setOnGetClientFileName([](TmxWebUpdate&, std::u16string& path) { path = u"./chosen.zip"; });
    EXPECT_TRUE(c.CheckForAnUpdate());
    EXPECT_EQ(ReadFile(folder_ / "chosen.zip"), archive);
    EXPECT_TRUE(fs::is_empty(outside.path));
    fs::remove(folder_ / "chosen.zip");
  }
  // A name inside a folder of the target stays allowed.
  fs::create_directories(folder_ / "sub");
  ServePage("/webupdate.htm", Meta("mxProduct", "K") + Meta("mxVersion", "0.3") + Meta("mxClientSideName", "sub/u.zip") +
                                  Meta("mxDownload", Url("/Update.zip")));
  const EventLog log(c);
  EXPECT_TRUE(c.CheckForAnUpdate());
  EXPECT_EQ(ReadFile(folder_ / "sub" / "u.zip"), archive);
}

// One line per field in a fixed order: a value with a line break could pose as the next field,
// so no message exists for it and a page carrying one can never verify.
TEST(SignedMessage, AFieldWithALineBreakHasNoMessage) {
  const std::string digest(64, 'a'), digestWithBreak = digest + "\n";
  struct Case {
    const char* field;
    p::SignedUpdateFacts facts;
  } cases[] = {
      {"product", {"K\nversion=9", "0.3", "Update.zip", "", digest}},
      {"version", {"K", "0.3\r", "Update.zip", "", digest}},
      {"client", {"K", "0.3", "Update.zip\nrun=-x", "", digest}},
      {"run parameters", {"K", "0.3", "Update.zip", "-a\n-b", digest}},
      {"digest", {"K", "0.3", "Update.zip", "", digestWithBreak}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.field);
    EXPECT_EQ(p::UpdateSignatureMessage(k.facts), std::nullopt);
  }
  EXPECT_EQ(p::UpdateSignatureMessage({"K", "0.3", "Update.zip", "", digest}),
            "korvanta-update-v2\nproduct=K\nversion=0.3\nclient=Update.zip\nrun=\nsha256=" + digest + "\n");
}

// Both engines give the standard's digests, whatever pieces the data arrives in (the block
// boundary of 64 bytes, one byte at a time, and a piece far larger than a block).
TEST(Sha256, BothEnginesGiveTheKnownDigestsWhateverThePieces) {
  const std::string million(1000000, 'a');
  const struct {
    const char* what;
    std::string data;
    const char* digest;
  } vectors[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const p::Sha256::Engine engine : {p::Sha256::Engine::kFastest, p::Sha256::Engine::kLibsodium}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{1} << 20}) {
      for (const auto& v : vectors) {
        if (piece == 1 && v.data.size() > 1000) continue;  // a million calls would add nothing
        SCOPED_TRACE(std::string(v.what) + ", pieces of " + std::to_string(piece) +
                     (engine == p::Sha256::Engine::kFastest ? ", fastest engine" : ", libsodium"));
        p::Sha256 hash(engine);
        const auto* bytes = reinterpret_cast<const unsigned char*>(v.data.data());
        for (std::size_t at = 0; at < v.data.size(); at += piece)
          hash.Update(bytes + at, std::min(piece, v.data.size() - at));
        EXPECT_EQ(hash.FinalHex(), v.digest);
      }
    }
  }
}

}  // namespace
}  // namespace korvanta::test
