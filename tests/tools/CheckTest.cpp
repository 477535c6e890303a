// The check of a live release: the component's own run against the loopback server must tell a
// publisher, in one line and in its exit code, whether a player installs the release, and which
// status text they see otherwise. It must touch nothing of the caller's and start nothing.
#include "Check.h"
#include "Publisher.h"

#include "RunFixture.h"
#include "Signing.h"

#include <cstdlib>
#include <optional>
#include <sstream>

namespace korvanta::test {
namespace {

namespace fs = std::filesystem;
namespace kp = korvanta::publish;

// Replaces the one occurrence of `from`; a test that edits what is not there is a broken test.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << "no " << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The META line of one tag, as the tool writes it, line break included.
std::string MetaLine(const std::string& page, const std::string& tag) {
  const std::size_t begin = page.find("<META NAME=\"" + tag + "\"");
  const std::size_t end = page.find("\r\n", begin);
  EXPECT_NE(begin, std::string::npos) << "no tag " << tag;
  return begin == std::string::npos ? std::string() : page.substr(begin, end + 2 - begin);
}

class Check : public testing::Test {
 protected:
  void SetUp() override {
    // The check's temporary folders go here, so the test sees that none stays behind.
    const char* tmp = std::getenv("TMPDIR");
    savedTmp_ = tmp ? std::optional<std::string>(tmp) : std::nullopt;
    fs::create_directories(folder_ / "tmp");
    setenv("TMPDIR", (folder_ / "tmp").c_str(), 1);

    fs::create_directories(folder_ / "new" / "maps");
    WriteFile(folder_ / "new" / "version.txt", "0.3.0.0\r\n");
    WriteFile(folder_ / "new" / "Korvanta.exe", "#!/bin/sh\necho new\n");
    WriteFile(folder_ / "new" / "maps" / "harbour.map", std::string(5000, 'h'));
    kp::PublishRequest r;
    r.folder = folder_ / "new";
    r.outFolder = folder_ / "site";
    r.secretKey = keys.secretKeyBase64;
    r.facts.version = "0.3.0.0";
    r.facts.download = server.url("/Update.zip");
    r.facts.author = "The Korvanta Team";
    kp::Publish(r);
    page = ReadFile(folder_ / "site" / "webupdate.htm");
    archive = ReadFile(folder_ / "site" / "Update.zip");
  }
  void TearDown() override {
    if (savedTmp_) setenv("TMPDIR", savedTmp_->c_str(), 1);
    else unsetenv("TMPDIR");
  }

  void Serve(const std::string& path, const std::string& bytes) {
    server.RouteResponse(path, TestHttpServer::Response(200, bytes));
  }
  // As a web server answers for a file that is not there: an error page with its length.
  void Missing(const std::string& path) {
    server.RouteResponse(path, TestHttpServer::Response(404, "<html><body>Not Found</body></html>"));
  }

  TestEnvironment environment;
  const fs::path& folder_ = environment.folder();
  FakeServices services;
  TestHttpServer server;
  const platform::SigningKeyPair keys = platform::GenerateSigningKeyPair();
  std::string page, archive;

 private:
  std::optional<std::string> savedTmp_;
};

TEST_F(Check, TellsWhetherAPlayerInstallsTheReleaseOrWhatTheySeeAndWhy) {
  const std::string cannot = "a player sees \"Cannot download data from the web!\"";
  const std::string signatureFails =
      cannot + ", then the message \"File not found.\": the archive's signature does not verify with the key for "
               "version 0.3.0.0: the archive changed after signing, another key signed it, or the address serves "
               "another file (such as an error page for a missing archive)";
  struct Case {
    const char* why;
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
       "0.2.0.0", 1, signatureFails, ""},
      {"an archive missing on the server, no key", [this](auto&, auto&) { Missing("/Update.zip"); },
       false, "0.2.0.0", 1,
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
         p = Replaced(p, "\"mxClientSideName\" CONTENT=\"Update.zip\"", "\"mxClientSideName\" CONTENT=\"Patch.zip\"");
       },
       false, "0.2.0.0", 1,
       "a player sees the message \"File not found.\": the page names the client-side file \"Patch.zip\", but the "
       "Updater installs only \"Update.zip\"",
       ""},
      {"a client-side name that leaves the installation",
       [](std::string& p, auto&) {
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
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    Serve("/webupdate.htm", page);
    Serve("/Update.zip", archive);
    std::string servedPage = page, servedArchive = archive;
    k.change(servedPage, servedArchive);  // edits what is served, or routes a path itself
    if (servedPage != page) Serve("/webupdate.htm", servedPage);
    if (servedArchive != archive) Serve("/Update.zip", servedArchive);
    kp::CheckRequest request{server.url("/webupdate.htm"), k.withKey ? keys.publicKeyBase64 : "", k.installed};
    std::ostringstream report;
    const kp::CheckOutcome outcome = kp::Check(request, report);
    EXPECT_EQ(outcome.exitCode, k.exitCode) << report.str();
    EXPECT_EQ(outcome.verdict, k.verdict) << report.str();
    EXPECT_NE(report.str().find("verdict:      " + k.verdict + "\n"), std::string::npos) << report.str();
    if (!k.alsoPrinted.empty()) {
      EXPECT_NE(report.str().find(k.alsoPrinted), std::string::npos) << report.str();
    }
    EXPECT_TRUE(fs::is_empty(folder_ / "tmp")) << "the check left its temporary folder behind";
    EXPECT_TRUE(services.shellCalls.empty()) << "the check started something";
  }
}

}  // namespace
}  // namespace korvanta::test
