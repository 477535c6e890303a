/*
 * Tests the whole update run: each test serves an information page of meta tags, and often an
 * archive, from the fixture's test HTTP server, then calls CheckForAnUpdate. Results are checked
 * through the events an EventLog records, the files left in the working folder, and the shell
 * calls and terminate requests gathered in `services`. Some tests call GetInfo and read
 * DownloadResult through the internals alias `I`, to test the page chain on its own. The fixture,
 * its server routes and the control's handlers are set up again for each test. Table-driven tests
 * change these step by step between cases.
 */
#include "Errors.h"
#include "FileSizeLimit.h"
#include "LogCapture.h"
#include "RunFixture.h"
#include "ZipBuilder.h"
#include "ZipExtractor.h"

#include <random>
#include <stdexcept>

namespace korvanta::test {
namespace {

using I = TmxWebUpdateInternals;
using Events = std::vector<std::string>;

class Run : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    c.setTargetFolder(u".\\");
    c.ProductInfo()->setVersion(u"0.2.0.0");
  }
  // A page publishing version 0.3 and the archive at /Update.zip.
  std::string NewerPage(const std::string& extra = "") const {
    // Product, version, client-side name and download URL are the tags a run needs to reach the
    // download; `extra` appends further tags such as run parameters.
    return Meta("mxProduct", "Korvanta") + Meta("mxVersion", "0.3") + Meta("mxClientSideName", "Update.zip") +
           Meta("mxDownload", Url("/Update.zip")) + extra;
  }
  // The default body is checked byte for byte against the written file, so any body works as long
  // as the test reads back the same one.
  void ServeArchive(const std::string& bytes = "PK-archive") {
    server.RouteResponse("/Update.zip", TestHttpServer::Response(200, bytes));
  }
};

TEST_F(Run, ACompleteRunFiresEveryEventInOrderAndStartsTheFile) {
  ServePage("/webupdate.htm", NewerPage(Meta("mxRunParameters", "-quiet \"x y\"")));
  ServeArchive();
  // Both options together ask for the downloaded file to be started and then for the host to be
  // told to terminate.
  c.setOptions({uoRunUpdate, uoTerminate});
  EventLog log(c);
  EXPECT_TRUE(c.CheckForAnUpdate());
  // The first Download* falls between BeforeGetInfo and AfterGetInfo (the page transfer), the
  // second between BeforeDownload and AfterDownload (the archive).
  EXPECT_EQ(log.Collapsed(), (Events{"BeforeGetInfo", "Download*", "AfterGetInfo", "UpdateAvailable 0.2.0.0 0.3",
                                     "BeforeShowInfo", "GetClientFileName .\\Update.zip",
                                     "BeforeDownload .\\Update.zip", "Download*", "AfterDownload .\\Update.zip"}));
  EXPECT_EQ(ReadFile(folder_ / "Update.zip"), "PK-archive");
  EXPECT_FALSE(c.Active());

  ASSERT_EQ(services.shellCalls.size(), 1u);
  const auto& call = services.shellCalls[0];
  EXPECT_EQ(call.parent, services.mainWindow);
  EXPECT_EQ(call.operation, u"open");
  EXPECT_EQ(call.file, u".\\Update.zip");
  EXPECT_EQ(call.parameters, std::optional<std::u16string>(u"-quiet "));  // the value ends at its first quote
  EXPECT_EQ(call.directory, std::optional<std::u16string>(u""));  // empty, not absent
  EXPECT_EQ(call.show, 1);
  EXPECT_EQ(services.terminateRequests, 1);
}

TEST_F(Run, OptionsDecideTheStartAndTheTerminateRequest) {
  ServePage("/webupdate.htm", NewerPage());
  ServeArchive();
  // Each case gives the options and the value the fake shell returns, with the expected number of
  // shell calls and terminate requests and whether OnCannotExecute fires. Per the table, a result
  // of 33 counts as started and 32 or 2 as failed, and uoTerminate alone starts nothing.
  struct Case {
    TmxUpdateOptions options;
    std::intptr_t shellResult;
    int shellCalls, terminates;
    bool cannotExecute;
  } cases[] = {
      {{}, 42, 0, 0, false},
      {{uoTerminate}, 42, 0, 0, false},
      {{uoRunUpdate}, 42, 1, 0, false},
      {{uoRunUpdate, uoTerminate}, 33, 1, 1, false},
      {{uoRunUpdate, uoTerminate}, 32, 1, 1, true},
      {{uoRunUpdate, uoOverwrite}, 2, 1, 0, true},
  };
  for (const Case& k : cases) {
    // Combines the option bits and the shell result into one number, so a failing case can be told
    // apart in the output.
    SCOPED_TRACE(int(k.options.Bits()) * 100 + int(k.shellResult));
    // The shared fake services keep state across cases and must be reset before each one.
    services.shellCalls.clear();
    services.terminateRequests = 0;
    services.shellResult = k.shellResult;
    // Deleting the previous case's download matters: without uoOverwrite an existing file would
    // make the run fail at ClientFileExists.
    std::filesystem::remove(folder_ / "Update.zip");
    c.setOptions(k.options);
    bool cannotExecute = false;
    // The handler is replaced each time, so it writes only into this case's flag.
    c.setOnCannotExecute([&](TmxWebUpdate&) { cannotExecute = true; });
    EXPECT_TRUE(c.CheckForAnUpdate());  // true after a complete download, started or not
    EXPECT_EQ(services.shellCalls.size(), std::size_t(k.shellCalls));
    EXPECT_EQ(services.terminateRequests, k.terminates);
    EXPECT_EQ(cannotExecute, k.cannotExecute);
  }
}

TEST_F(Run, EarlyEndsReportTheirEventsAndReturnFalse) {
  struct Case {
    const char* why;
    std::string page;  // empty: the page is not served at all (connection refused)
    Events events;
  } cases[] = {
      {"version without product", Meta("mxVersion", "0.3"),
       {"BeforeGetInfo", "Download*", "AfterGetInfo", "DownloadError"}},
      {"product without version", Meta("mxProduct", "K"),
       {"BeforeGetInfo", "Download*", "AfterGetInfo", "DownloadError"}},
      {"same version", Meta("mxProduct", "K") + Meta("mxVersion", "0.2.0.0"),
       {"BeforeGetInfo", "Download*", "AfterGetInfo", "NoUpdateFound"}},
      {"older version", Meta("mxProduct", "K") + Meta("mxVersion", "0.1"),
       {"BeforeGetInfo", "Download*", "AfterGetInfo", "NoUpdateFound"}},
      {"page not received", "", {"BeforeGetInfo", "DownloadError", "AfterGetInfo", "DownloadError"}},
  };
  // setURL is never undone, so a case placed after "page not received" would also hit the unused
  // address; that case is listed last.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    if (k.page.empty()) {
      c.ProductInfo()->setURL(u"http://127.0.0.2/webupdate.htm");  // nothing listens there
    } else {
      ServePage("/webupdate.htm", k.page);
    }
    EventLog log(c);
    EXPECT_FALSE(c.CheckForAnUpdate());
    EXPECT_EQ(log.Collapsed(), k.events);
    EXPECT_FALSE(c.Active());
    // No early end may create the client file.
    EXPECT_FALSE(std::filesystem::exists(folder_ / "Update.zip"));
  }
}

TEST_F(Run, TheHostCanVetoTheUpdate) {
  ServePage("/webupdate.htm", NewerPage());
  ServeArchive();
  EventLog log(c);
  c.setOnUpdateAvailable([&](TmxWebUpdate&, std::u16string actual, std::u16string latest, bool& canUpdate) {
    EXPECT_EQ(actual, u"0.2.0.0");
    EXPECT_EQ(latest, u"0.3");
    EXPECT_TRUE(canUpdate);
    canUpdate = false;
  });
  EXPECT_FALSE(c.CheckForAnUpdate());
  EXPECT_EQ(log.Collapsed().back(), "AfterGetInfo");
  EXPECT_EQ(server.Paths(), Events{"/webupdate.htm"});
}

TEST_F(Run, ARunInProgressRefusesASecondOne) {
  ServePage("/webupdate.htm", NewerPage());
  ServeArchive();
  // With no options the run ends after the download and nothing is started.
  c.setOptions({});
  int nested = 0;
  EventLog log(c);
  // OnDownload fires during both the page and the archive transfer, hence `nested >= 2`. Each
  // nested call must be refused while the outer run is active.
  c.setOnDownload([&](TmxWebUpdate& sender, std::int32_t, std::int32_t) {
    const std::size_t before = log.events.size();
    EXPECT_FALSE(sender.CheckForAnUpdate());
    EXPECT_EQ(log.events.size(), before) << "a refused run fires no event";
    ++nested;
  });
  EXPECT_TRUE(c.CheckForAnUpdate());
  EXPECT_GE(nested, 2);
  EXPECT_FALSE(c.Active());
}

TEST_F(Run, AnExceptionFromAHandlerPassesThroughAndLowersActive) {
  ServePage("/webupdate.htm", NewerPage());
  ServeArchive();
  c.setOnAfterGetInfo([](TmxWebUpdate&) { throw std::runtime_error("handler failed"); });
  EXPECT_THROW(c.CheckForAnUpdate(), std::runtime_error);
  EXPECT_FALSE(c.Active());
  c.setOnAfterGetInfo({});
  c.setOptions({});
  EXPECT_TRUE(c.CheckForAnUpdate()) << "a later run can start";
}

TEST_F(Run, RedirectionChainsEndAtTheLastPageRead) {
  const std::string b = Meta("mxProduct", "B") + Meta("mxVersion", "0.1") + Meta("mxAuthor", "b-author");
  // Page a carries email and client name, but the chain ends at b. The expected results show that
  // a's fields do not survive into the result.
  ServePage("/a.htm", Meta("mxRedirection", Url("/b.htm")) + Meta("mxEmail", "only-a") +
                          Meta("mxClientSideName", "a.zip"));
  ServePage("/b.htm", b);
  // A redirection without a host is resolved against the current server.
  ServePage("/host-less.htm", Meta("mxRedirection", "/b.htm"));
  // The unreachable target ends the run with a.htm's client name and redirection still set.
  ServePage("/to-missing.htm", Meta("mxRedirection", "http://127.0.0.2/gone.htm") + Meta("mxClientSideName", "a.zip"));
  // An empty redirection counts as none, so this page's own product and version are used.
  ServePage("/empty-redirection.htm", Meta("mxRedirection", "") + Meta("mxProduct", "E") + Meta("mxVersion", "9"));
  // The self-redirect is fetched ten times and then the chain fails; the diagnostics test names
  // this limit.
  ServePage("/cycle.htm", Meta("mxRedirection", "/cycle.htm") + Meta("mxProduct", "C") + Meta("mxVersion", "9"));
  struct Case {
    const char* start;
    Events paths;
    bool result;
    std::u16string product, author, email, client, redirection;
  } cases[] = {
      {"/a.htm", {"/a.htm", "/b.htm"}, true, u"B", u"b-author", u"", u"", u""},
      {"/host-less.htm", {"/host-less.htm", "/b.htm"}, true, u"B", u"b-author", u"", u"", u""},
      {"/to-missing.htm", {"/to-missing.htm"}, false, u"", u"", u"", u"a.zip", u"http://127.0.0.2/gone.htm"},
      {"/empty-redirection.htm", {"/empty-redirection.htm"}, true, u"E", u"", u"", u"", u""},
      {"/cycle.htm", Events(10, "/cycle.htm"), false, u"", u"", u"", u"", u"/cycle.htm"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.start);
    const std::size_t before = server.Paths().size();
    c.ProductInfo()->setURL(U(Url(k.start)));
    // Cleared so the compared RedirectionURL comes only from this case's chain.
    I::RedirectionURL(c).clear();
    I::GetInfo(c);
    const auto paths = server.Paths();
    // Only the paths requested during this case are compared, counting from `before`.
    EXPECT_EQ(Events(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()), k.paths);
    EXPECT_EQ(I::DownloadResult(c), k.result);
    EXPECT_EQ(c.ProductName(), k.product);
    EXPECT_EQ(c.Author(), k.author);
    EXPECT_EQ(c.EMail(), k.email);
    EXPECT_EQ(c.ClientFileName(), k.client);
    EXPECT_EQ(c.RedirectionURL(), k.redirection);
  }
}

// With a diagnostics sink installed, a failed retrieval says why; the outcome is the same.
TEST_F(Run, DiagnosticsTellWhyARetrievalFailed) {
  ServePage("/cycle.htm", Meta("mxRedirection", "/cycle.htm"));
  ServePage("/no-product.htm", Meta("mxVersion", "9"));
  ServePage("/no-version.htm", Meta("mxProduct", "P"));
  struct Case {
    std::string start, expected;
  } cases[] = {
      {Url("/cycle.htm"), "korvanta.info: information page chain longer than 10 pages"},
      {Url("/no-product.htm"), "korvanta.info: the page names no product (tags \"mxProduct\", \"mxVersion\")"},
      {Url("/no-version.htm"), "korvanta.info: the page names no version"},
      {"http://127.0.0.2/gone.htm", "korvanta.info: information page 1 not received"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.start);
    LogCapture log;
    c.ProductInfo()->setURL(U(k.start));
    EXPECT_FALSE(c.CheckForAnUpdate());
    // Every retrieval logs its first page's URL before the reason it failed.
    EXPECT_TRUE(log.Contains("korvanta.info: information page 1: " + k.start));
    EXPECT_TRUE(log.Contains(k.expected)) << testing::PrintToString(log.lines());
  }
}

TEST_F(Run, EveryPageOfTheChainUsesTheCredentials) {
  c.setUserName(u"user");
  c.setPassword(u"pass");
  // Each guarded route answers 401 with a Basic challenge unless the request carries the expected
  // Authorization header. A redirected page fetched without credentials would therefore break the
  // chain.
  auto guarded = [](std::string body) {
    return [body](Connection& conn) {
      if (conn.Request().find("Authorization: Basic dXNlcjpwYXNz") == std::string::npos)
        conn.Write(TestHttpServer::Response(401, "", true, {"WWW-Authenticate: Basic realm=\"k\""}));
      else
        conn.Write(TestHttpServer::Response(200, body));
    };
  };
  server.Route("/webupdate.htm", guarded(Meta("mxRedirection", "/second.htm")));
  server.Route("/second.htm", guarded(Meta("mxProduct", "K") + Meta("mxVersion", "0.1")));
  I::GetInfo(c);
  EXPECT_TRUE(I::DownloadResult(c));
  EXPECT_EQ(c.ProductName(), u"K");
}

TEST_F(Run, DownloadHonoursTheOverwriteRule) {
  ServePage("/webupdate.htm", NewerPage());
  ServeArchive("new");
  struct Case {
    const char* why;
    TmxUpdateOptions options;
    std::function<void(TmxWebUpdate&, std::u16string&, bool&)> exists;  // OnClientFileExists, may be empty
    bool result;
    std::string content;
    Events tail;  // the run's last events
  } cases[] = {
      {"overwrite set", {uoOverwrite}, {}, true, "new",
       {"BeforeDownload .\\Update.zip", "Download*", "AfterDownload .\\Update.zip"}},
      {"overwrite clear", {}, {}, false, "old", {"ClientFileExists .\\Update.zip no", "DownloadError"}},
      {"handler allows", {}, [](TmxWebUpdate&, std::u16string&, bool& o) { o = true; }, true, "new",
       {"BeforeDownload .\\Update.zip", "Download*", "AfterDownload .\\Update.zip"}},
      {"handler renames but refuses", {uoOverwrite},
       [](TmxWebUpdate&, std::u16string& f, bool& o) { f = u"./elsewhere.zip"; o = false; }, false, "old",
       {"GetClientFileName .\\Update.zip", "DownloadError"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    // Restoring "old" each time makes every case meet an existing client file.
    WriteFile(folder_ / "Update.zip", "old");
    c.setOptions(k.options);
    EventLog log(c);
    // A handler from an earlier case is not removed, so only the last two cases, which both set
    // one, exercise it.
    if (k.exists) c.setOnClientFileExists(k.exists);
    EXPECT_EQ(c.CheckForAnUpdate(), k.result);
    EXPECT_EQ(ReadFile(folder_ / "Update.zip"), k.content);
    const Events events = log.Collapsed();
    ASSERT_GE(events.size(), k.tail.size());
    // Only the run's final events are compared, as many as the case lists.
    EXPECT_EQ(Events(events.end() - static_cast<std::ptrdiff_t>(k.tail.size()), events.end()), k.tail);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "elsewhere.zip"));
  }
}

TEST_F(Run, AChangedPathIsTheOneTestedAndWritten) {
  ServePage("/webupdate.htm", NewerPage());
  ServeArchive("new");
  c.setOptions({});
  // A relative name from the handler is used as given, not joined to the target folder.
  c.setOnGetClientFileName([](TmxWebUpdate&, std::u16string& f) { f = u"renamed.zip"; });
  EXPECT_TRUE(c.CheckForAnUpdate());
  EXPECT_EQ(ReadFile(folder_ / "renamed.zip"), "new");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "Update.zip"));
}

TEST_F(Run, AFailedTransferStillClosesTheDownloadEvents) {
  ServePage("/webupdate.htm", NewerPage());
  // The transfer of this response fails. The expected tail shows AfterDownload still follows
  // DownloadError, and no file remains.
  server.RouteResponse("/Update.zip", TestHttpServer::Response(200, "no length", false));
  EventLog log(c);
  EXPECT_FALSE(c.CheckForAnUpdate());
  const Events events = log.Collapsed();
  EXPECT_EQ(Events(events.end() - 3, events.end()),
            (Events{"BeforeDownload .\\Update.zip", "DownloadError", "AfterDownload .\\Update.zip"}));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "Update.zip"));
  EXPECT_TRUE(services.shellCalls.empty());
}

TEST_F(Run, AnEmptyClientFileNameFailsAtTheFolder) {
  // Without mxClientSideName the client path is the target folder alone, ".\\". The run fails with
  // BeforeDownload and AfterDownload as the last two events.
  ServePage("/webupdate.htm", Meta("mxProduct", "K") + Meta("mxVersion", "0.3") + Meta("mxDownload", Url("/Update.zip")));
  ServeArchive();
  EventLog log(c);
  EXPECT_FALSE(c.CheckForAnUpdate());
  const Events events = log.Collapsed();
  EXPECT_EQ(Events(events.end() - 2, events.end()), (Events{"BeforeDownload .\\", "AfterDownload .\\"}));
}

// A disk that fills during the download: the transfer fails, the window's extraction of the
// partial archive raises its error (shown in a message box), the installation keeps every file,
// nothing is started, and the process goes on.
TEST_F(Run, ADiskThatFillsDuringTheDownloadFailsTheRunAndLeavesTheInstallationWhole) {
  // 300 KiB of seeded random bytes, stored uncompressed, make an archive well above the 64 KiB
  // limit, and the same bytes on every run.
  std::string client(300 * 1024, '\0');
  std::mt19937 random(7);
  for (char& byte : client) byte = static_cast<char>(random());
  const std::string archive = (folder_ / "build.zip").string();
  ZipBuilder(archive).Uncompressed().File("version.txt", "0.3\r\n").File("Korvanta.exe", client).Write();
  ServePage("/webupdate.htm", NewerPage());
  ServeArchive(ReadFile(archive));
  std::filesystem::remove(archive);
  WriteFile(folder_ / "version.txt", "0.2.0.0\r\n");
  WriteFile(folder_ / "Korvanta.exe", "old client");

  const std::string outcome = RunWithFileSizeLimit(64 * 1024, [&] {
    int errors = 0;
    // OnDownloadError is counted because the expected outcome is that it never fires here.
    c.setOnDownloadError([&](TmxWebUpdate&) { ++errors; });
    // The handler extracts the partial archive. Its EArchiveError passes out of CheckForAnUpdate
    // and is caught below.
    c.setOnAfterDownload([](TmxWebUpdate&, std::u16string) {
      platform::ZipExtractor unzipper;  // as the window's after-download handler does it
      unzipper.setFileName(u"Update.zip");
      unzipper.ExtractFiles(u"*");
    });
    std::u16string shown;
    try {
      c.CheckForAnUpdate();
    } catch (const platform::EArchiveError& e) {
      shown = e.Message();
    }
    // The partial file must be exactly the limit in size, the run must be marked failed and
    // inactive, and nothing may be started.
    return shown == u"Damaged archive: the archive's directory is missing or damaged" && errors == 0 &&
           !I::DownloadResult(c) && !c.Active() && services.shellCalls.empty() &&
           std::filesystem::file_size(folder_ / "Update.zip") == 64 * 1024;
  });

  EXPECT_EQ(outcome, "passed");
  // The files of the installation keep their old content after the failed extraction.
  EXPECT_EQ(ReadFile(folder_ / "version.txt"), "0.2.0.0\r\n");
  EXPECT_EQ(ReadFile(folder_ / "Korvanta.exe"), "old client");
}

}  // namespace
}  // namespace korvanta::test
