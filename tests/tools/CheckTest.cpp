// The check of a live release: the component's own run against the loopback server must tell a
// publisher, in one line and in its exit code, whether a player installs the release, and which
// status text they see otherwise. It must touch nothing of the caller's and start nothing.
#include "Check.h"
#include "Publisher.h"

#include "Manifest.h"
#include "RunFixture.h"
#include "Signing.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

namespace korvanta::test {
namespace {

namespace fs = std::filesystem;
namespace kp = korvanta::publish;

// Replaces the one occurrence of `from`; a test that edits what is not there is a broken test.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // std::string::find returns only the first match. Any later occurrence stays as it is, so the
  // text a case edits must appear only once in the page for the edit to mean what the case says.
  const std::size_t at = text.find(from);
  // EXPECT rather than ASSERT records the failure without returning. The helper then hands back
  // the text unedited, and the surrounding table loop goes on with its other cases.
  EXPECT_NE(at, std::string::npos) << "no " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The META line of one tag, as the tool writes it, line break included.
std::string MetaLine(const std::string& page, const std::string& tag) {
  // The search key ends with the tag's closing quote, so looking for "mxProduct" does not match a
  // line whose tag is "mxProductName".
  const std::size_t begin = page.find("<META NAME=\"" + tag + "\"");
  // The line ends at the first CRLF after the tag. The +2 below keeps that CRLF in the result, so
  // replacing the result with "" removes the whole line and leaves no blank line behind.
  const std::size_t end = page.find("\r\n", begin);
  EXPECT_NE(begin, std::string::npos) << "no tag " << tag;
  // A missing tag gives an empty string. Replaced then finds "" at offset 0, so a removal does
  // nothing and an insertion lands at the page's start. The missing tag has already been reported
  // as a failure above.
  return begin == std::string::npos ? std::string() : page.substr(begin, end + 2 - begin);
}

// Each test gets a fresh environment. SetUp publishes one signed release into folder_/site and
// keeps the bytes of its page and archive as the baseline that every case copies, edits and
// serves.
class Check : public testing::Test {
 protected:
  // TMPDIR is redirected before Publish runs, so the publisher and each later check both create
  // their temporary folders under folder_/tmp, where the test can look for leftovers.
  void SetUp() override {
    // The check's temporary folders go here, so the test sees that none stays behind.
    const char* tmp = std::getenv("TMPDIR");
    // The previous value, or the fact that there was none, is kept so that TearDown can restore
    // exactly that state.
    savedTmp_ = tmp ? std::optional<std::string>(tmp) : std::nullopt;
    fs::create_directories(folder_ / "tmp");
    // The overwrite flag 1 replaces any TMPDIR inherited from the caller's environment.
    setenv("TMPDIR", (folder_ / "tmp").c_str(), 1);

    fs::create_directories(folder_ / "new" / "maps");
    WriteFile(folder_ / "new" / "version.txt", "0.3.0.0\r\n");
    WriteFile(folder_ / "new" / "Korvanta.exe", "#!/bin/sh\necho new\n");
    // 5000 bytes of one letter. The good-release case expects the report to list this entry as
    // "5000  maps/harbour.map".
    WriteFile(folder_ / "new" / "maps" / "harbour.map", std::string(5000, 'h'));
    kp::PublishRequest r;
    r.folder = folder_ / "new";
    r.outFolder = folder_ / "site";
    r.secretKey = keys.secretKeyBase64;
    r.facts.version = "0.3.0.0";
    // The download address is the loopback server's /Update.zip, the route each case serves the
    // archive on. The page built here therefore sends the check back to this test's server.
    r.facts.download = server.url("/Update.zip");
    r.facts.author = "The Korvanta Team";
    // Publish's outputs are read back as files: webupdate.htm and Update.zip here, and
    // Update.zip.manifest in the later tests.
    kp::Publish(r);
    // page and archive stay unedited. Each case edits copies of them and compares the copies with
    // these to decide whether a path needs new contents.
    page = ReadFile(folder_ / "site" / "webupdate.htm");
    archive = ReadFile(folder_ / "site" / "Update.zip");
  }
  // TEMPDIR is restored, or unset if it had no value before, so later tests in the same process
  // see the environment as it was.
  void TearDown() override {
    if (savedTmp_) setenv("TMPDIR", savedTmp_->c_str(), 1);
    else unsetenv("TMPDIR");
  }

  // This always answers with status 200 and the given bytes as the body.
  void Serve(const std::string& path, const std::string& bytes) {
    server.RouteResponse(path, TestHttpServer::Response(200, bytes));
  }
  // As a web server answers for a file that is not there: an error page with its length.
  void Missing(const std::string& path) {
    // The body is not empty, so a reader that ignores the status still gets bytes that are not an
    // archive. The keyless missing-archive case still expects a verdict that names the 404.
    server.RouteResponse(path, TestHttpServer::Response(404, "<html><body>Not Found</body></html>"));
  }

  // environment is declared before folder_, and members are initialised in declaration order, so
  // the reference below binds to a folder that already exists.
  TestEnvironment environment;
  const fs::path& folder_ = environment.folder();
  // Its shellCalls list must stay empty after every check: a check starts no other program.
  FakeServices services;
  TestHttpServer server;
  // The time-outs run on the fake clock: no verdict depends on the machine's load.
  ServerTime time{server};
  // A fresh key pair for each test. Publish signs with the secret half, and a check gets the
  // public half only when a case asks for a key.
  const platform::SigningKeyPair keys = platform::GenerateSigningKeyPair();
  std::string page, archive;

 private:
  // Set only in SetUp and read only in TearDown.
  std::optional<std::string> savedTmp_;
};

// A table of releases, each differing from the good one in a single way. Every row fixes the exit
// code, the exact verdict line, and optionally one further report line.
TEST_F(Check, TellsWhetherAPlayerInstallsTheReleaseOrWhatTheySeeAndWhy) {
  // These strings are built once and shared by several rows. signatureFails appends the "File not
  // found." message box to the cannot text.
  const std::string cannot = "a player sees \"Cannot download data from the web!\"";
  const std::string signatureFails =
      cannot + ", then the message \"File not found.\": the archive's signature does not verify with the key for "
               "version 0.3.0.0: the archive changed after signing, another key signed it, or the address serves "
               "another file (such as an error page for a missing archive)";
  // One row: an edit of the served copies, whether the check gets the public key, the installed
  // version handed to the check, and the expected outcome.
  struct Case {
    const char* why;
    // The edit gets the served page and archive by reference. Lambdas that capture this may also
    // route paths on the server themselves.
    std::function<void(std::string& page, std::string& archive)> change;
    bool withKey;
    std::optional<std::string> installed;
    int exitCode;
    std::string verdict;
    std::string alsoPrinted;  // a line of the report that must be there
  } cases[] = {
      {"a good release", [](auto&, auto&) {}, true, "0.2.0.0", 0,
       "a player on 0.2.0.0 gets 0.3.0.0: \"Update done, starting Korvanta Client\"", "         5000  maps/harbour.map"},
      {"a good release, no key, no installed version", [](auto&, auto&) {}, false, std::nullopt, 0,
       "a player on 0.0.0.0 gets 0.3.0.0: \"Update done, starting Korvanta Client\"",
       "signature:    present (not checked: no --key)"},
      {"a page that redirects to the release",
       [this](std::string& p, auto&) {
         // The unedited page moves to /real.htm, and the information address now serves only a
         // redirect META built by Meta. Because p now differs from page, the loop serves the
         // edited p at /webupdate.htm.
         Serve("/real.htm", p);
         p = Meta("mxRedirection", server.url("/real.htm"));
       },
       true, "0.2.0.0", 0, "a player on 0.2.0.0 gets 0.3.0.0: \"Update done, starting Korvanta Client\"",
       "  redirected to " + server.url("/real.htm")},
      {"an unsigned archive under a key", [](std::string& p, auto&) { p = Replaced(p, MetaLine(p, "mxSignature"), ""); },
       true, "0.2.0.0", 1,
       // Refused before the transfer: no archive is written, so no message box follows.
       cannot + ": the page carries no signature (META NAME \"mxSignature\") and this Updater installs signed "
                "archives only",
       "signature:    none"},
      {"an archive changed after signing", [](auto&, std::string& a) { a[a.size() / 2] ^= 1; }, true, "0.2.0.0", 1,
       signatureFails, "archive:      " + std::to_string(archive.size()) + " of " + std::to_string(archive.size())},
      {"an archive missing on the server", [this](auto&, auto&) { Missing("/Update.zip"); }, true,
       "0.2.0.0", 1,
       cannot + ", then the message \"File not found.\": the archive at " + server.url("/Update.zip") +
           " answers with HTTP status 404: upload Update.zip there",
       ""},
      {"an archive missing on the server, no key", [this](auto&, auto&) { Missing("/Update.zip"); },
       false, "0.2.0.0", 1,
       "a player sees the message \"Unhandled Archive Type.\": the archive at " + server.url("/Update.zip") +
           " answers with HTTP status 404: upload Update.zip there",
       ""},
      {"a file that is not an archive at the download address, no key",
       [](auto&, std::string& a) { a = "<html>a shop page</html>"; }, false, "0.2.0.0", 1,
       "a player sees the message \"Unhandled Archive Type.\": the file at " + server.url("/Update.zip") +
           " is not an archive the Updater can open",
       ""},
      {"a version that is not newer", [](auto&, auto&) {}, true, "0.3.0.0", 1,
       "a player sees \"There is no update available!\": the published version 0.3.0.0 is not newer than the "
       "installed 0.3.0.0 under the Updater's version rule",
       ""},
      {"a version newer only where the Updater does not look", [](auto&, auto&) {}, true, "0.3", 1,
       "a player sees \"There is no update available!\": the published version 0.3.0.0 is not newer than the "
       "installed 0.3 under the Updater's version rule",
       ""},
      {"a page without a product", [](std::string& p, auto&) { p = Replaced(p, MetaLine(p, "mxProductName"), ""); },
       true, "0.2.0.0", 1, cannot + ": the page names no product (META NAME \"mxProductName\")", "product:      (none)"},
      {"a page naming the product under another tag",
       [](std::string& p, auto&) { p = Replaced(p, "\"mxProductName\"", "\"mxProduct\""); }, true, "0.2.0.0", 1,
       cannot + ": the page names no product (META NAME \"mxProductName\")", ""},
      {"a page naming another client-side name",
       [](std::string& p, auto&) {
         // The whole tag-and-content pair is matched, so only the client-side name's CONTENT
         // changes, and nowhere else in the page is touched.
         p = Replaced(p, "\"mxClientSideName\" CONTENT=\"Update.zip\"", "\"mxClientSideName\" CONTENT=\"Patch.zip\"");
       },
       false, "0.2.0.0", 1,
       "a player sees the message \"File not found.\": the page names the client-side file \"Patch.zip\", but the "
       "Updater installs only \"Update.zip\"",
       ""},
      {"a client-side name that leaves the installation",
       [](std::string& p, auto&) {
         // Here the client-side name climbs one folder up with "../"; the expected verdict says it
         // would leave the installation folder.
         p = Replaced(p, "\"mxClientSideName\" CONTENT=\"Update.zip\"", "\"mxClientSideName\" CONTENT=\"../Update.zip\"");
       },
       false, "0.2.0.0", 1, cannot + ": the client-side name \"../Update.zip\" would leave the installation folder", ""},
      {"a page whose version the archive's version.txt does not carry",
       [](std::string& p, auto&) { p = Replaced(p, "CONTENT=\"0.3.0.0\"", "CONTENT=\"0.4.0.0\""); }, false, "0.2.0.0",
       1,
       "a player installs the update, but its version.txt says \"0.3.0.0\", not 0.4.0.0: the Updater would offer it "
       "again on every check",
       ""},
      {"a missing information page", [this](auto&, auto&) { Missing("/webupdate.htm"); }, true, "0.2.0.0", 1,
       cannot + ": the page " + server.url("/webupdate.htm") +
           " answers with HTTP status 404: the information page is not there; upload it, or build the Updater with "
           "the address where it lies",
       ""},
      {"another page at the information page's address",
       [](std::string& p, auto&) { p = "<html><body>Welcome</body></html>"; }, true, "0.2.0.0", 1,
       cannot + ": the page " + server.url("/webupdate.htm") +
           " names neither a product nor a version (META NAME \"mxProductName\", \"mxVersion\"): is it the "
           "information page?",
       ""},
      {"an information page that does not answer",
       [this](auto&, auto&) { server.Route("/webupdate.htm", [](Connection& c) { c.Reset(); }); }, true, "0.2.0.0",
       1,
       cannot + ": the information page " + server.url("/webupdate.htm") +
           " could not be fetched (no answer, an error or an empty page)",
       ""},
  };
  // Each pass resets both routes, applies the case's edit, runs one check, and then checks the
  // verdict, the report, the temporary folder and the services.
  for (const Case& k : cases) {
    // Every failure inside this pass carries the case's description.
    SCOPED_TRACE(k.why);
    // Both paths are reset to the baseline each pass, since an earlier case may have routed them
    // to a 404, a reset connection or edited bytes.
    Serve("/webupdate.htm", page);
    Serve("/Update.zip", archive);
    std::string servedPage = page, servedArchive = archive;
    k.change(servedPage, servedArchive);  // edits what is served, or routes a path itself
    // A path is served again only when its bytes changed. A case that routed the path itself
    // (Missing, or a Route that resets the connection) leaves its copies equal, so its route
    // stands.
    if (servedPage != page) Serve("/webupdate.htm", servedPage);
    if (servedArchive != archive) Serve("/Update.zip", servedArchive);
    // An empty key string is how the request says "no key". The installed version is passed on as
    // given, nullopt included.
    kp::CheckRequest request{server.url("/webupdate.htm"), k.withKey ? keys.publicKeyBase64 : "", k.installed};
    std::ostringstream report;
    // Check writes its whole report to the stream and returns the exit code and the verdict.
    const kp::CheckOutcome outcome = kp::Check(request, report);
    EXPECT_EQ(outcome.exitCode, k.exitCode) << report.str();
    EXPECT_EQ(outcome.verdict, k.verdict) << report.str();
    // The verdict must also appear as a complete report line: the "verdict:" label padded to the
    // report's column, then a line break.
    EXPECT_NE(report.str().find("verdict:      " + k.verdict + "\n"), std::string::npos) << report.str();
    // Rows with nothing extra to check leave alsoPrinted empty, and the search is skipped for
    // them.
    if (!k.alsoPrinted.empty()) {
      EXPECT_NE(report.str().find(k.alsoPrinted), std::string::npos) << report.str();
    }
    // TMPDIR points here since SetUp, so anything the check left behind would show up in this
    // folder.
    EXPECT_TRUE(fs::is_empty(folder_ / "tmp")) << "the check left its temporary folder behind";
    EXPECT_TRUE(services.shellCalls.empty()) << "the check started something";
  }
}

// A check with a key that did not sign the release names the key, not the archive or the manifest.
TEST_F(Check, AKeyThatDidNotSignTheReleaseIsNamedAsSuch) {
  // Unlike the table above, the manifest is served too, so the check can also try the manifest's
  // signature with the wrong key.
  Serve("/webupdate.htm", page);
  Serve("/Update.zip", archive);
  Serve("/Update.zip.manifest", ReadFile(folder_ / "site" / "Update.zip.manifest"));
  // The public key of a fresh pair, which never signed anything in this test.
  const std::string otherKey = platform::GenerateSigningKeyPair().publicKeyBase64;
  std::ostringstream report;
  // The request is brace-initialised in the same order as above: page address, key, installed
  // version.
  const kp::CheckOutcome outcome = kp::Check({server.url("/webupdate.htm"), otherKey, "0.2.0.0"}, report);
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(outcome.verdict,
            "a player sees \"Cannot download data from the web!\", then the message \"File not found.\": the page's "
            "signature does not verify with this key, nor does its manifest's: another key signed the release, or "
            "--key is not the public key the Updater is built with")
      << report.str();
  const std::string text = report.str();
  // Both the page's refusal and the skipped archive comparison must be reported as such.
  EXPECT_NE(text.find("  NO    the page's signature does not verify with this key either"), std::string::npos) << text;
  EXPECT_NE(text.find("not compared: the Updater refused the archive it downloaded"), std::string::npos) << text;
  // Phrases that would blame the archive or the download must not appear, since the only fault
  // here is the key.
  for (const char* misleading : {"describes another archive", "did not download"})
    EXPECT_EQ(text.find(misleading), std::string::npos) << misleading << "\n" << text;
}

// The archive as a web server serves a static file: byte ranges and validators as asked.
ServedFile::Version Static(const std::string& bytes, std::string etag, std::string lastModified, bool ranges) {
  // The lambda captures the bytes by value, so the served file outlives the caller's string. An
  // empty etag and an empty lastModified stand for no validator, as the "no validator" case
  // expects.
  return {bytes.size(),
          [bytes](std::uint64_t offset, char* out, std::size_t count) { std::memcpy(out, bytes.data() + offset, count); },
          std::move(etag), std::move(lastModified), ranges};
}

// Before players do, the check must tell whether the incremental path works as served, line by
// line, and fail only for a manifest that a keyed Updater receives but refuses.
TEST_F(Check, TellsWhetherIncrementalUpdatesWorkAsServed) {
  // The manifest the publisher wrote in SetUp. Its parsed form is the source of the altered
  // manifests below.
  const std::string manifestText = ReadFile(folder_ / "site" / "Update.zip.manifest");
  std::string why;
  const std::optional<platform::ParsedManifest> published = platform::ParseManifest(manifestText, &why);
  ASSERT_TRUE(published) << why;
  // stale differs only in its version, foreign only in its archive SHA-256. The value is 64
  // characters long, the length of a hex SHA-256.
  platform::Manifest stale = published->manifest, foreign = published->manifest;
  stale.version = "0.2.0.0";
  foreign.archiveSha256 = std::string(64, 'a');
  const platform::SigningKeyPair otherKeys = platform::GenerateSigningKeyPair();

  const std::string installs = "a player on 0.2.0.0 gets 0.3.0.0: \"Update done, starting Korvanta Client\"";
  const std::string refused =
      "a player on 0.2.0.0 gets 0.3.0.0, but always as the whole archive: the manifest the page names cannot be "
      "trusted with the key (";
  const std::string full = ": players get the full download";
  const std::string on = "incremental:  on: a player fetches only the entries that changed\n";
  const std::string notUsed = "incremental:  not used: players always download the whole archive (see NO above)\n";
  const std::string size = std::to_string(archive.size());
  // The full list of findings for the manifest served as published, in report order, with the
  // archive size computed from the real archive.
  const std::string allFound =
      "  ok    its version is the page's, 0.3.0.0\n"
      "  ok    it is signed with the key for version 0.3.0.0\n"
      "  ok    the page's signature verifies with its archive SHA-256\n"
      "  ok    its archive size is the archive's Content-Length as served, " + size + " bytes\n"
      "  ok    its archive SHA-256 is the downloaded archive's\n"
      "  ok    its ranges fit the archive\n"
      "  ok    the server answers byte ranges (206, Content-Range \"bytes 0-0/" + size + "\")\n"
      "  ok    the archive names a validator: ETag \"r3\"\n" + on;
  // One row: the manifest served (nullopt means a 404), the archive as a static file with its own
  // range and validator behaviour, the key choice, and the report pieces expected in order.
  struct Case {
    const char* why;
    std::optional<std::string> manifest;  // served at /Update.zip.manifest; none: 404
    ServedFile::Version served;           // the archive
    bool withKey;
    std::string installed;
    std::string verdict;
    std::vector<std::string> printed;  // pieces of the report, each there in this order
  } cases[] = {
      {"a release served as published", manifestText, Static(archive, "\"r3\"", "", true), true, "0.2.0.0",
       installs, {"manifest:     " + server.url("/Update.zip.manifest") + "\n" + allFound}},
      {"a server that ignores byte ranges", manifestText, Static(archive, "\"r3\"", "", false), true, "0.2.0.0",
       installs,
       {"  NO    the server ignores byte ranges (\"Range: bytes=0-0\" on the archive gets 200 and the whole file)" +
            full + "\n",
        notUsed}},
      {"no validator", manifestText, Static(archive, "", "", true), true, "0.2.0.0", installs,
       {"  note  the archive carries no validator (a strong ETag or Last-Modified)", on}},
      {"a weak ETag beside a Last-Modified", manifestText,
       Static(archive, "W/\"r3\"", "Tue, 01 Jul 2025 10:00:00 GMT", true), true, "0.2.0.0", installs,
       {"  ok    the archive names a validator: Last-Modified Tue, 01 Jul 2025 10:00:00 GMT\n", on}},
      {"a manifest not uploaded", std::nullopt, Static(archive, "\"r3\"", "", true), true, "0.2.0.0", installs,
       {"  NO    it cannot be fetched: status 404" + full + "\n" + notUsed}},
      {"the last release's manifest, with the key", platform::SignedManifestText(stale, keys.secretKeyBase64),
       Static(archive, "\"r3\"", "", true), true, "0.2.0.0",
       refused + "its signature does not verify with the key for version 0.3.0.0); upload the manifest published "
                 "with this archive",
       // The component's own refusal of the signature is logged between the findings.
       {"  NO    it is for version \"0.2.0.0\", the page announces \"0.3.0.0\"" + full + "\n",
        "  NO    its signature does not verify with the key for version 0.3.0.0 (none, another key's, or another "
        "version's)" + full + "\n"
        "  ok    the page's signature verifies with its archive SHA-256\n",
        notUsed}},
      {"the last release's manifest, no key", platform::SignedManifestText(stale, keys.secretKeyBase64),
       Static(archive, "\"r3\"", "", true), false, "0.2.0.0", installs,
       {"  NO    it is for version \"0.2.0.0\"", "  --    its signature is not checked (no --key)\n", notUsed}},
      {"a manifest signed with another key", platform::SignedManifestText(published->manifest, otherKeys.secretKeyBase64),
       Static(archive, "\"r3\"", "", true), true, "0.2.0.0",
       refused + "its signature does not verify with the key for version 0.3.0.0); upload the manifest published "
                 "with this archive",
       {"  ok    its version is the page's", "  NO    its signature does not verify", notUsed}},
      {"an unsigned manifest, no key", platform::ManifestText(published->manifest), Static(archive, "\"r3\"", "", true),
       false, "0.2.0.0", installs, {"  --    its signature is not checked (no --key)\n", on}},
      {"a manifest of another archive, signed for this version",
       platform::SignedManifestText(foreign, keys.secretKeyBase64), Static(archive, "\"r3\"", "", true), true,
       "0.2.0.0",
       refused + "the page's signature does not verify with its archive SHA-256); upload the manifest published with "
                 "this archive",
       {"  ok    it is signed with the key for version 0.3.0.0\n"
        "  NO    the page's signature does not verify with its archive SHA-256: it describes another archive" + full,
        "  NO    its archive SHA-256 " + foreign.archiveSha256 + " is not the downloaded archive's", notUsed}},
      {"a manifest of another archive, no key", platform::SignedManifestText(foreign, keys.secretKeyBase64),
       Static(archive, "\"r3\"", "", true), false, "0.2.0.0", installs,
       {"  NO    its archive SHA-256 " + foreign.archiveSha256 + " is not the downloaded archive's", notUsed}},
      {"an archive served with another size", manifestText, Static(archive + "tail", "\"r3\"", "", true), false,
       "0.2.0.0", installs,
       {"  NO    its archive size is " + size + " bytes, the archive is served with Content-Length " +
            std::to_string(archive.size() + 4) + full + "\n",
        "  NO    the server answers \"Range: bytes=0-0\" on the archive with status 206 and Content-Range \"bytes "
        "0-0/" + std::to_string(archive.size() + 4) + "\", not 206 and \"bytes 0-0/" + size + "\"" + full,
        notUsed}},
      {"an unreadable manifest, with the key", "korvanta-manifest 1\nversion 0.3.0.0\n",
       Static(archive, "\"r3\"", "", true), true, "0.2.0.0",
       refused + "it cannot be read: ", {"  NO    it cannot be read: ", notUsed}},
      {"a manifest beyond the bound, with the key", std::string(platform::kMaxManifestBytes + 1, 'm'),
       Static(archive, "\"r3\"", "", true), true, "0.2.0.0",
       refused + "it is larger than " + std::to_string(platform::kMaxManifestBytes) + " bytes)",
       {"  NO    it is larger than " + std::to_string(platform::kMaxManifestBytes) + " bytes" + full}},
      // The player's own verdict stands: it already fails the check.
      {"an untrusted manifest of a release that is not newer", platform::ManifestText(published->manifest),
       Static(archive, "\"r3\"", "", true), true, "0.3.0.0",
       "a player sees \"There is no update available!\": the published version 0.3.0.0 is not newer than the "
       "installed 0.3.0.0 under the Updater's version rule",
       {"  --    its archive SHA-256 is not compared: the check did not download the archive\n", notUsed}},
  };
  // Each pass serves the baseline page, the case's archive and the case's manifest. It then checks
  // the exit code, the verdict, the ordered report pieces and the temporary folder.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    Serve("/webupdate.htm", page);
    // The archive is served through ServedFile, so Range requests and validator headers follow the
    // case's Static settings.
    server.Route("/Update.zip", ServedFile(k.served).Responder());
    if (k.manifest) Serve("/Update.zip.manifest", *k.manifest);
    else Missing("/Update.zip.manifest");
    std::ostringstream report;
    const kp::CheckOutcome outcome =
        kp::Check({server.url("/webupdate.htm"), k.withKey ? keys.publicKeyBase64 : "", k.installed}, report);
    // For example, the unreadable-manifest verdict is known only up to "it cannot be read: ", so
    // it is matched as a prefix.
    const bool untrusted = k.verdict.starts_with(refused);
    // A refused manifest under a key fails the check with 1. A keyless mismatched manifest only
    // turns incremental updates off and still gives 0.
    EXPECT_EQ(outcome.exitCode, k.verdict == installs ? 0 : 1) << report.str();
    if (untrusted) EXPECT_TRUE(outcome.verdict.starts_with(k.verdict)) << outcome.verdict;
    else EXPECT_EQ(outcome.verdict, k.verdict) << report.str();
    // Each piece is searched for from the end of the previous match, so the pieces must appear in
    // the listed order. A missing piece leaves at unchanged, so the pieces after it are still
    // looked for.
    std::size_t at = 0;
    for (const std::string& piece : k.printed) {
      const std::size_t found = report.str().find(piece, at);
      EXPECT_NE(found, std::string::npos) << "not printed, or out of order: " << piece << "\n" << report.str();
      if (found != std::string::npos) at = found + piece.size();
    }
    // The findings come before the verdict, which stays the last line.
    EXPECT_NE(report.str().find("\nverdict:      " + outcome.verdict + "\n", at > 0 ? at - 1 : 0), std::string::npos)
        << report.str();
    // Neither the manifest fetch nor the Range probes may leave temporary files.
    EXPECT_TRUE(fs::is_empty(folder_ / "tmp")) << "the check left its temporary folder behind";
  }
}

// A page without a manifest line, and one that names it by a path on the page's host, as the
// component resolves it.
TEST_F(Check, ReadsTheManifestWhereTheComponentWouldOrSaysIncrementalUpdatesAreOff) {
  // The manifest META line that Publish wrote, CRLF included, so that it can be dropped or swapped
  // whole.
  const std::string manifestLine = MetaLine(page, "mxManifest");
  struct Case {
    const char* why;
    std::string page;
    std::string printed;
  } cases[] = {
      {"no manifest line", Replaced(page, manifestLine, ""),
       "incremental:  off for this release: the page names no manifest (META NAME \"mxManifest\"); every player "
       "downloads the whole archive\nverdict:      "},
      {"a manifest on the page's host", Replaced(page, manifestLine, Meta("mxManifest", "/Update.zip.manifest")),
       "manifest:     /Update.zip.manifest\n  ok    its version is the page's, 0.3.0.0\n"},
  };
  // All three paths are routed again in each pass, so that only the page differs between the two
  // cases.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    Serve("/webupdate.htm", k.page);
    server.Route("/Update.zip", ServedFile(Static(archive, "\"r3\"", "", true)).Responder());
    Serve("/Update.zip.manifest", ReadFile(folder_ / "site" / "Update.zip.manifest"));
    std::ostringstream report;
    const kp::CheckOutcome outcome = kp::Check({server.url("/webupdate.htm"), keys.publicKeyBase64, "0.2.0.0"}, report);
    EXPECT_EQ(outcome.exitCode, 0) << report.str();
    EXPECT_NE(report.str().find(k.printed), std::string::npos) << report.str();
    // No finding may be a refusal: a page without a manifest line and a manifest path on the
    // page's host are both valid.
    EXPECT_EQ(report.str().find("  NO  "), std::string::npos) << report.str();
  }
}

// The manifest's refused signature is logged too; the verdict must still name the page's.
TEST_F(Check, NamesThePagesSignatureRefusalNotTheManifests) {
  std::string why;
  // The manifest is parsed so that its version can be changed and then signed again.
  std::optional<platform::ParsedManifest> stale =
      platform::ParseManifest(ReadFile(folder_ / "site" / "Update.zip.manifest"), &why);
  ASSERT_TRUE(stale) << why;
  stale->manifest.version = "0.2.0.0";
  const std::string signature = MetaLine(page, "mxSignature");
  // The page's signature is swapped for a base64 value that the expected verdict rejects as not a
  // 64-byte signature.
  Serve("/webupdate.htm", Replaced(page, signature, Meta("mxSignature", "bm90IGEgc2lnbmF0dXJl")));
  server.Route("/Update.zip", ServedFile(Static(archive, "\"r3\"", "", true)).Responder());
  Serve("/Update.zip.manifest", platform::SignedManifestText(stale->manifest, keys.secretKeyBase64));
  std::ostringstream report;
  const kp::CheckOutcome outcome = kp::Check({server.url("/webupdate.htm"), keys.publicKeyBase64, "0.2.0.0"}, report);
  EXPECT_EQ(outcome.exitCode, 1);
  // The manifest's refusal is logged in the report, but the verdict below must name the page's
  // signature instead.
  EXPECT_NE(report.str().find("  NO    its signature does not verify"), std::string::npos) << report.str();
  EXPECT_EQ(outcome.verdict,
            "a player sees \"Cannot download data from the web!\": the signed facts cannot be checked: refused before "
            "the download: the page's signature is not base64 of a 64-byte Ed25519 signature")
      << report.str();
}

}  // namespace
}  // namespace korvanta::test
