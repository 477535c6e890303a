/*
 * Tests TmxWebUpdate's TransferURL against a local TestHttpServer that RunFixture provides. In
 * memory mode a transfer fills Info and FileSize; in file mode it writes the body to a local file.
 * Each case checks DownloadResult, the number of OnDownloadError events, the file or lines left
 * behind and, where relevant, the log and the OnDownload blocks. FreeSpaceOverride swaps the
 * platform's free-space probe for the length of one scope. The Page and File helpers pass the
 * flags the same way the page retrieval and the download do. The cases cover the result rules,
 * aborts, handlers that throw, idle time-outs, hostile servers, redirects, authentication
 * challenges and TLS verification.
 */
#include "FileWriter.h"
#include "Log.h"
#include "LogCapture.h"
#include "RunFixture.h"

#include <chrono>
#include <optional>
#include <stdexcept>

namespace korvanta::test {
namespace {

using I = TmxWebUpdateInternals;

// Pretends the file system has this many bytes free (nothing: it cannot be told) while it lives.
struct FreeSpaceOverride {
  // The probe ignores its int argument and returns the captured value. std::nullopt means the free
  // space is unknown.
  explicit FreeSpaceOverride(std::optional<std::uint64_t> bytes) {
    platform::SetFreeSpaceProbe([bytes](int) { return bytes; });
  }
  // An empty function puts the real probe back. Copying is deleted so that only one object ever
  // restores it.
  ~FreeSpaceOverride() { platform::SetFreeSpaceProbe({}); }
  FreeSpaceOverride(const FreeSpaceOverride&) = delete;
  FreeSpaceOverride& operator=(const FreeSpaceOverride&) = delete;
};


// The fixture provides c, server, Url, folder_, services and time, and each test uses the server's
// routes on a fresh setup.
class Transfer : public RunFixture {
 protected:
  // Memory mode, as the page retrieval does it.
  void Page(const std::string& path) { I::TransferURL(c, U(Url(path)), false, false, u""); }
  // File mode, as the download does it.
  void File(const std::string& path, const std::u16string& local) { I::TransferURL(c, U(Url(path)), true, true, local); }
};

// Only one request should be sent: HTTP/1.0, a Host header carrying the server's port, a fixed
// User-Agent and Accept, and nothing more.
TEST_F(Transfer, SendsExactlyTheOneGetRequest) {
  server.RouteResponse("/webupdate.htm", TestHttpServer::Response(200, "x"));
  Page("/webupdate.htm");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0], "GET /webupdate.htm HTTP/1.0\r\n"
                                  "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"
                                  "User-Agent: TmxWebUpdate\r\n"
                                  "Accept: */*\r\n"
                                  "\r\n");
}

// FileSize follows Content-Length. A value of 2147483648 is passed on as half, 1073741824, while
// -5 is kept unchanged. Without the header FileSize keeps its earlier 77. An empty body fails,
// raises the event and sets FileSize to 0.
TEST_F(Transfer, MemoryModeResultRules) {
  struct Case {
    const char* why;
    std::string response;
    bool result;
    std::vector<std::u16string> info;  // after the transfer (starts as {u"old"})
    bool errorEvent;
    std::int32_t fileSize;  // starts as 77
  } cases[] = {
      {"body with length", TestHttpServer::Response(200, "a\r\nb\nc"), true, {u"a", u"b", u"c"}, false, 6},
      {"body without length keeps the earlier size", TestHttpServer::Response(200, "page\n", false), true,
       {u"page"}, false, 77},
      {"empty body fails", TestHttpServer::Response(200, ""), false, {u"old"}, true, 0},
      {"error page is content", TestHttpServer::Response(404, "missing"), true, {u"missing"}, false, 7},
      {"shorter body than announced still succeeds",
       "HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nshort", true, {u"short"}, false, 100},
      {"non-integer length is an error without event", "HTTP/1.0 200 OK\r\nContent-Length: 12a\r\n\r\nbody",
       false, {u"old"}, false, 77},
      {"length above the Integer range is counted in 64 bits and passed halved",
       "HTTP/1.0 200 OK\r\nContent-Length: 2147483648\r\n\r\nb", true, {u"b"}, false, 1073741824},
      {"length above the 64-bit range is an error",
       "HTTP/1.0 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nb", false, {u"old"}, false, 77},
      {"negative length is taken as it is", "HTTP/1.0 200 OK\r\nContent-Length: -5\r\n\r\nbody", true,
       {u"body"}, false, -5},
      {"Windows-1252 bytes", TestHttpServer::Response(200, "\x80 \xE9\x9D"), true, {u"\u20AC \u00E9\u009D"},
       false, 4},
      {"server that cannot be reached", "", false, {u"old"}, true, 77},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    // The pointer difference gives the case's index, so each case gets its own route.
    const std::string path = "/case" + std::to_string(&k - cases);
    // An empty response marks the case with no server, which is why no route is added for it.
    if (!k.response.empty()) server.RouteResponse(path, k.response);
    // These seeds show which failures leave Info and FileSize untouched.
    I::Info(c) = {u"old"};
    I::FileSize(c) = 77;
    int errors = 0;
    c.setOnDownloadError([&](TmxWebUpdate&) { ++errors; });
    if (k.response.empty())
      I::TransferURL(c, u"http://127.0.0.2/nothing", false, false, u"");  // nothing listens there
    else
      Page(path);
    EXPECT_EQ(I::DownloadResult(c), k.result);
    EXPECT_EQ(I::Info(c), k.info);
    EXPECT_EQ(errors, k.errorEvent ? 1 : 0);
    EXPECT_EQ(I::FileSize(c), k.fileSize);
  }
}

// In file mode an error page is still stored. A response without Content-Length is refused before
// anything is read. A body cut short keeps what has arrived and raises the event.
TEST_F(Transfer, FileModeResultRules) {
  struct Case {
    const char* why;
    std::string response;
    bool result;
    std::optional<std::string> file;  // content afterwards; none: absent (starts absent or "old")
    bool errorEvent;
    bool existingFile;
  } cases[] = {
      {"complete body", TestHttpServer::Response(200, "archive"), true, "archive", false, true},
      {"length 0 makes an empty file", TestHttpServer::Response(200, ""), true, "", false, true},
      {"error page is stored", TestHttpServer::Response(404, "nope"), true, "nope", false, false},
      {"no length: nothing read, old file kept", TestHttpServer::Response(200, "new", false), false, "old", true,
       true},
      {"no length: no file created", TestHttpServer::Response(200, "new", false), false, std::nullopt, true, false},
      {"cut short: partial file stays", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nhalf", false, "half", true,
       true},
      {"non-integer length: no event, no file", "HTTP/1.0 200 OK\r\nContent-Length: x\r\n\r\nb", false,
       std::nullopt, false, false},
      {"negative length never matches", "HTTP/1.0 200 OK\r\nContent-Length: -1\r\n\r\n", false, "", true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    const std::string path = "/file" + std::to_string(&k - cases);
    server.RouteResponse(path, k.response);
    const std::filesystem::path local = folder_ / ("local" + std::to_string(&k - cases));
    // The "old" content shows whether a refused transfer truncates or replaces an existing file.
    if (k.existingFile) WriteFile(local, "old");
    int errors = 0;
    c.setOnDownloadError([&](TmxWebUpdate&) { ++errors; });
    File(path, U(local.string()));
    EXPECT_EQ(I::DownloadResult(c), k.result);
    EXPECT_EQ(errors, k.errorEvent ? 1 : 0);
    if (k.file)
      EXPECT_EQ(ReadFile(local), *k.file);
    else
      EXPECT_FALSE(std::filesystem::exists(local));
  }
}

// A download whose announced length does not fit on the disk fails before it writes: the file
// under the name is neither created nor emptied, OnDownloadError fires and a diagnostic says why.
TEST_F(Transfer, ALengthThatDoesNotFitOnTheDiskFailsBeforeWriting) {
  // The body is 5000 bytes, so the cases check free space of 4999, 0, exactly 5000 and unknown
  // against it.
  server.RouteResponse("/f", TestHttpServer::Response(200, std::string(5000, 'n')));
  struct Case {
    const char* why;
    std::optional<std::uint64_t> free;
    bool fits;
  } cases[] = {
      {"one byte short", 4999, false},
      {"nothing free", 0, false},
      {"exactly enough", 5000, true},
      {"free space unknown", std::nullopt, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    // The file is rewritten on each pass, because the cases that fit replace it.
    WriteFile(folder_ / "kept", "old");
    const FreeSpaceOverride disk(k.free);
    std::vector<std::string> diagnostics;
    // Only messages in the download category are kept, and the sink is removed before the asserts.
    platform::InstallLogSink([&](std::string_view category, std::string_view message) {
      if (category == platform::log::kDownload) diagnostics.emplace_back(message);
    });
    int errors = 0, blocks = 0;
    c.setOnDownloadError([&](TmxWebUpdate&) { ++errors; });
    c.setOnDownload([&](TmxWebUpdate&, std::int32_t, std::int32_t) { ++blocks; });
    File("/f", U((folder_ / "kept").string()));
    platform::InstallLogSink({});
    EXPECT_EQ(I::DownloadResult(c), k.fits);
    EXPECT_EQ(errors, k.fits ? 0 : 1);
    EXPECT_EQ(ReadFile(folder_ / "kept"), k.fits ? std::string(5000, 'n') : "old");
    if (!k.fits) {
      // Zero OnDownload blocks proves the check ran before any body was read.
      EXPECT_EQ(blocks, 0);
      ASSERT_EQ(diagnostics.size(), 1u);
      EXPECT_NE(diagnostics[0].find("not enough disk space"), std::string::npos) << diagnostics[0];
      EXPECT_NE(diagnostics[0].find("5000 bytes announced"), std::string::npos) << diagnostics[0];
    }
  }
}

// The server writes 700-byte pieces with pauses between them, so reads arrive in varying sizes.
// With at most 1025 bytes per block, 6000 bytes need at least ceil(6000/1025) = 6 blocks.
TEST_F(Transfer, ReportsEveryBlockOfAtMost1025Bytes) {
  std::string body;
  for (int i = 0; i < 6000; ++i) body.push_back(static_cast<char>('a' + i % 26));
  server.Route("/big", [body](Connection& conn) {
    conn.Write("HTTP/1.0 200 OK\r\nContent-Length: 6000\r\n\r\n");
    for (std::size_t at = 0; at < body.size(); at += 700) {  // many small writes
      conn.Write(body.substr(at, 700));
      conn.SleepMs(2);
    }
  });
  std::vector<std::pair<std::int32_t, std::int32_t>> blocks;
  int messagesAtEvent = 0;
  // Each event records the announced total and the running count of bytes done. The count has to
  // rise with every block and reach 6000.
  c.setOnDownload([&](TmxWebUpdate&, std::int32_t total, std::int32_t done) {
    blocks.emplace_back(total, done);
    EXPECT_EQ(services.processMessages, messagesAtEvent) << "messages handled once after every block";
  });
  // This saves the message counter at every message pass so the event can compare it with its own
  // reading.
  services.onProcessMessages = [&] { messagesAtEvent = services.processMessages; };
  File("/big", U((folder_ / "big").string()));
  ASSERT_TRUE(I::DownloadResult(c));
  EXPECT_EQ(ReadFile(folder_ / "big"), body);
  ASSERT_GE(blocks.size(), 6u);
  std::int32_t previous = 0;
  for (const auto& [total, done] : blocks) {
    EXPECT_EQ(total, 6000);
    EXPECT_GT(done, previous);
    EXPECT_LE(done - previous, 1025);
    previous = done;
  }
  EXPECT_EQ(previous, 6000);
  EXPECT_EQ(I::DownloadedSize(c), 6000u);
}

// Aborting inside the first block's handler stops the read loop with no error event, and the bytes
// that already arrived stay in the file.
TEST_F(Transfer, AbortFromADownloadHandlerStopsBeforeTheNextRead) {
  server.RouteResponse("/f", TestHttpServer::Response(200, std::string(5000, 'z')));
  int blocks = 0, errors = 0;
  c.setOnDownload([&](TmxWebUpdate& sender, std::int32_t, std::int32_t) {
    ++blocks;
    sender.Abort();
  });
  c.setOnDownloadError([&](TmxWebUpdate&) { ++errors; });
  File("/f", U((folder_ / "f").string()));
  EXPECT_EQ(blocks, 1);
  EXPECT_FALSE(I::DownloadResult(c));
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(ReadFile(folder_ / "f"), std::string(I::DownloadedSize(c), 'z'));  // what arrived stays
  EXPECT_GT(I::DownloadedSize(c), 0u);
}

// An earlier Abort is not carried into the next transfer, so the page arrives normally.
TEST_F(Transfer, AbortBeforeATransferHasNoEffectOnIt) {
  server.RouteResponse("/p", TestHttpServer::Response(200, "fine"));
  c.Abort();
  Page("/p");
  EXPECT_TRUE(I::DownloadResult(c));
  EXPECT_EQ(I::Info(c), std::vector<std::u16string>{u"fine"});
}

// A throwing OnDownload handler fails the transfer without raising OnDownloadError, and the file
// is closed, which is why remove succeeds.
TEST_F(Transfer, AThrowingDownloadHandlerIsAFailedTransferWithoutEvent) {
  server.RouteResponse("/f", TestHttpServer::Response(200, std::string(3000, 'q')));
  int errors = 0;
  c.setOnDownload([&](TmxWebUpdate&, std::int32_t, std::int32_t) { throw std::runtime_error("handler"); });
  c.setOnDownloadError([&](TmxWebUpdate&) { ++errors; });
  const auto local = folder_ / "f";
  File("/f", U(local.string()));
  EXPECT_FALSE(I::DownloadResult(c));
  EXPECT_EQ(errors, 0);
  // The file was released: the block written before the handler ran is on disk, and it can go.
  EXPECT_EQ(ReadFile(local).size(), I::DownloadedSize(c));
  EXPECT_TRUE(std::filesystem::remove(local));

  // Next, an OnDownloadError handler that throws on an empty page still leaves the result false
  // and Info unchanged.
  I::Info(c) = {u"kept"};
  c.setOnDownload({});
  c.setOnDownloadError([](TmxWebUpdate&) { throw std::runtime_error("error handler"); });
  server.RouteResponse("/empty", TestHttpServer::Response(200, ""));
  Page("/empty");
  EXPECT_FALSE(I::DownloadResult(c));
  EXPECT_EQ(I::Info(c), std::vector<std::u16string>{u"kept"});
}

TEST_F(Transfer, ASilentServerFailsInBoundedTimeWhileMessagesKeepRunning) {
  // A short idle time-out keeps the test brief. On the fake clock, the time that elapses must
  // equal it exactly.
  constexpr long kIdleMs = 500;
  platform::HttpSettings().idleTimeoutMs = kIdleMs;
  server.Route("/silent", [](Connection& conn) { conn.StaySilent(); });
  server.Route("/stall", [](Connection& conn) {
    conn.Write("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    conn.StaySilent();
  });
  for (const char* path : {"/silent", "/stall"}) {
    SCOPED_TRACE(path);
    int errors = 0;
    c.setOnDownloadError([&](TmxWebUpdate&) { ++errors; });
    const long began = time.ElapsedMs();
    int messagesWhileSilent = 0;
    // The comparison adds 1 only for message passes after the start, so the count covers the
    // silent wait.
    services.onProcessMessages = [&] { messagesWhileSilent += time.ElapsedMs() > began; };
    LogCapture log;
    File(path, U((folder_ / "stalled").string()));
    EXPECT_FALSE(I::DownloadResult(c));
    EXPECT_EQ(errors, 1);
    // Ended by the layer's idle time-out (its own tests check when that falls).
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"korvanta.http: GET " + Url(path) +
                                                    " failed: IdleTimeout: no data from the server for 500 ms"}));
    EXPECT_EQ(time.ElapsedMs() - began, kIdleMs);
    // With a 500 ms wait, the window is served once per waitSliceMs slice, so the count is 500
    // divided by the slice.
    EXPECT_EQ(messagesWhileSilent, kIdleMs / static_cast<long>(platform::HttpSettings().waitSliceMs))
        << "the window is served once a slice while the transfer waits";
  }
}

TEST_F(Transfer, AbortDuringAStallEndsTheWaitWithoutEvent) {
  // The long idle time-out leaves the abort on the fifth message pass as the only way the wait can
  // end early.
  platform::HttpSettings().idleTimeoutMs = 10000;
  server.Route("/stall", [](Connection& conn) {
    conn.Write("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
    conn.StaySilent();
  });
  int errors = 0;
  c.setOnDownloadError([&](TmxWebUpdate&) { ++errors; });
  services.onProcessMessages = [&] {
    if (services.processMessages == 5) c.Abort();  // a window message asks to stop
  };
  LogCapture log;
  File("/stall", U((folder_ / "s").string()));
  EXPECT_FALSE(I::DownloadResult(c));
  EXPECT_EQ(errors, 0);
  // Ended by the abort, long before the idle time-out could.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"korvanta.http: GET " + Url("/stall") +
                                                  " failed: Aborted: the wait was given up"}));
}

// Each failure is logged once, as "GET <address> failed: <kind>: <reason>". A successful transfer
// logs nothing.
TEST_F(Transfer, AFailedRequestIsLoggedWithItsAddressKindAndReason) {
  server.RouteResponse("/to-ftp", TestHttpServer::Response(302, "", true, {"Location: ftp://127.0.0.1/file"}));
  server.RouteResponse("/short", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  server.RouteResponse("/fine", TestHttpServer::Response(200, "page"));
  const struct {
    std::string path;
    std::string logged;  // empty: nothing
  } cases[] = {
      {"/to-ftp", "ForbiddenRedirect: "},  // refused at Send
      {"/short", "BodyTooShort: the connection closed after 3 of 10 bytes"},  // refused at a Read
      {"/fine", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    LogCapture log;
    Page(k.path);
    if (k.logged.empty()) {
      EXPECT_TRUE(log.lines().empty());
      continue;
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("korvanta.http: GET " + Url(k.path) + " failed: " + k.logged)) << log.lines()[0];
  }
  // Without a sink nothing is built or written.
  EXPECT_FALSE(platform::LogEnabled());
}

// What a hostile or broken server can send. Each ends within the short time-outs, with the
// outcome the result rules give, memory held to the page bound and a file no longer than announced.
TEST_F(Transfer, HostileServersEndInAFailureWithoutHangOrUnboundedGrowth) {
  // endless keeps writing pieces until a write or a sleep reports that the connection is over.
  // slow writes a fixed number of pieces, 100 ms apart.
  const std::string head = "HTTP/1.0 200 OK\r\n";
  // `timePasses`: for a server that only a deadline can end; the others end by themselves, and a
  // clock running while they talk could cut them short on a loaded machine.
  const auto endless = [](std::string start, std::string piece, int pauseMs, bool timePasses = false) {
    return [start, piece, pauseMs, timePasses](Connection& conn) {
      if (timePasses) conn.LetTimePass();
      if (!conn.Write(start)) return;
      while (conn.Write(piece) && conn.SleepMs(pauseMs)) {
      }
    };
  };
  const auto slow = [](std::string start, std::string piece, int pieces) {
    return [start, piece, pieces](Connection& conn) {
      conn.Write(start);
      for (int i = 0; i < pieces && conn.Write(piece) && conn.SleepMs(100); ++i) {
      }
    };
  };
  struct Case {
    const char* attack;
    TestHttpServer::Responder responder;
    bool toFile;
    bool result;
    bool errorEvent;
    std::optional<std::string> file;  // file mode: the local file afterwards; none: not created
  } cases[] = {
      {"headers that never end", endless(head, "X-Padding: " + std::string(1000, 'p') + "\r\n", 0, true), false,
       false, true, {}},
      {"headers that never end, to a file", endless(head, "X-Slow: header\r\n", 50, true), true, false, true, {}},
      {"huge length, slow body, then the end", slow(head + "Content-Length: 2147483647\r\n\r\n", "drip", 5), true,
       false, true, "dripdripdripdripdrip"},
      {"length beyond the 64-bit range with a slow body: raised, never read",
       slow(head + "Content-Length: 99999999999999999999\r\n\r\n", "drip", 50), true, false, false, {}},
      {"negative length with an endless body", endless(head + "Content-Length: -1\r\n\r\n", "x", 0), true, false,
       true, ""},
      {"signed length with an endless body: ends at the announced length",
       endless(head + "Content-Length: +4\r\n\r\n", "x", 0), true, true, false, "xxxx"},
      {"body far longer than announced", endless(head + "Content-Length: 10\r\n\r\n0123456789", "more", 0), true,
       true, false, "0123456789"},
      {"endless body in memory mode", endless(head + "\r\n", std::string(64 * 1024, 'e'), 0), false, false, true, {}},
      {"garbage instead of HTTP", endless("SSH-2.0-OpenSSH_9.2\r\n", std::string(100, '\x9d'), 10), false, false,
       true, {}},
      {"a status code of a hundred digits",
       [](Connection& conn) { conn.Write("HTTP/1.0 " + std::string(100, '9') + " OK\r\nContent-Length: 2\r\n\r\nok"); },
       false, false, true, {}},
      {"garbage instead of HTTP, to a file", endless("\x16\x03\x01\x02\x00", "\x01", 10), true, false, true, {}},
      {"reset right after the headers",
       [head](Connection& conn) {
         conn.Write(head + "Content-Length: 5000\r\n\r\n");
         conn.SleepMs(200);
         conn.Reset();
       },
       true, false, true, ""},
      {"reset right after the headers, memory mode",
       [head](Connection& conn) {
         conn.Write(head + "Content-Length: 5000\r\n\r\n");
         conn.SleepMs(200);
         conn.Reset();
       },
       false, false, true, {}},
      {"redirect to a local file", [](Connection& conn) {
         conn.Write(TestHttpServer::Response(302, "", true, {"Location: file:///etc/passwd"}));
       }, true, false, true, {}},
      {"redirect to another protocol", [](Connection& conn) {
         conn.Write(TestHttpServer::Response(301, "", true, {"Location: ftp://127.0.0.1/Update.zip"}));
       }, false, false, true, {}},
  };
  // The huge length must reach the body whatever this machine's disk holds.
  const FreeSpaceOverride roomyDisk(std::uint64_t{1} << 40);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.attack);
    const std::string path = "/hostile" + std::to_string(&k - cases);
    server.Route(path, k.responder);
    const std::filesystem::path local = folder_ / ("hostile" + std::to_string(&k - cases));
    I::Info(c) = {u"old"};
    int errors = 0;
    c.setOnDownloadError([&](TmxWebUpdate&) { ++errors; });
    // A hang would meet the suite's time-out; the deadlines themselves are asserted on the fake
    // clock (HttpTest), never here on the real one.
    if (k.toFile)
      File(path, U(local.string()));
    else
      Page(path);
    EXPECT_EQ(I::DownloadResult(c), k.result);
    EXPECT_EQ(errors, k.errorEvent ? 1 : 0);
    EXPECT_EQ(I::Info(c), std::vector<std::u16string>{u"old"}) << "a failed page leaves the lines as they were";
    // 16 * 1024 * 1024 bytes is the limit on a page held in memory, whatever the server sends.
    EXPECT_LE(I::DownloadedSize(c), 16u * 1024 * 1024) << "a page is never held beyond its bound";
    if (k.file)
      EXPECT_EQ(ReadFile(local), *k.file);
    else
      EXPECT_FALSE(std::filesystem::exists(local));
  }
}

// An address that is only a path takes its host from the fixture's information page.
TEST_F(Transfer, AddressesWithoutHostUseTheInformationPageHost) {
  server.RouteResponse("/other.htm", TestHttpServer::Response(200, "other"));
  I::TransferURL(c, u"/other.htm", false, false, u"");
  EXPECT_TRUE(I::DownloadResult(c));
  EXPECT_EQ(I::Info(c), std::vector<std::u16string>{u"other"});
  // A port written in the host does not count for http: HTTPPort does.
  I::TransferURL(c, U("127.0.0.1:1/other.htm"), false, false, u"");
  EXPECT_TRUE(I::DownloadResult(c));
}

// A relative Location is followed to /final. A 401 is answered once, with Basic credentials built
// from UserName and Password.
TEST_F(Transfer, FollowsHttpRedirectsAndAnswersAChallenge) {
  server.RouteResponse("/moved", TestHttpServer::Response(302, "", true, {"Location: /final"}));
  server.RouteResponse("/final", TestHttpServer::Response(200, "arrived"));
  Page("/moved");
  EXPECT_TRUE(I::DownloadResult(c));
  EXPECT_EQ(I::Info(c), std::vector<std::u16string>{u"arrived"});

  server.RouteResponse("/ftp", TestHttpServer::Response(302, "", true, {"Location: ftp://127.0.0.1/x"}));
  I::Info(c) = {u"kept"};
  Page("/ftp");
  EXPECT_EQ(I::Info(c), std::vector<std::u16string>{u"kept"});  // a non-HTTP redirect is never followed

  server.Route("/secret", [](Connection& conn) {
    if (conn.Request().find("Authorization: Basic dXNlcjpwYXNz") == std::string::npos)
      conn.Write(TestHttpServer::Response(401, "who?", true, {"WWW-Authenticate: Basic realm=\"k\""}));
    else
      conn.Write(TestHttpServer::Response(200, "welcome"));
  });
  c.setUserName(u"user");
  c.setPassword(u"pass");
  Page("/secret");
  EXPECT_EQ(I::Info(c), std::vector<std::u16string>{u"welcome"});
  const auto requests = server.Requests();
  ASSERT_GE(requests.size(), 2u);
  // The request before the last one carries no Authorization header, so credentials go only to the
  // server that asked for them.
  EXPECT_EQ(requests[requests.size() - 2].find("Authorization"), std::string::npos)
      << "credentials only in answer to the challenge";
}

// This test builds its own FakeServices and a TLS server, and it saves the HTTP settings so it can
// restore them at the end.
TEST(TransferTls, FetchesHttpsAddressesWithTheCertificateVerified) {
  FakeServices services;
  TestHttpServer server({.tls = true});
  server.RouteResponse("/secure.htm", TestHttpServer::Response(200, "secure"));
  const platform::HttpOptions saved = platform::HttpSettings();
  TmxWebUpdate c;
  // HTTPPort is set to 1 here. The transfer still succeeds, which shows the port comes from the
  // https address.
  c.setHTTPPort(1);  // not used for https: the address names its port
  platform::HttpSettings().caFile = TestHttpServer::CaFile();
  I::TransferURL(c, U(server.url("/secure.htm")), false, false, u"");
  EXPECT_TRUE(I::DownloadResult(c));
  EXPECT_EQ(I::Info(c), std::vector<std::u16string>{u"secure"});

  // A CA file that did not sign the server's certificate makes verification fail, so Info stays
  // empty.
  platform::HttpSettings().caFile = TestHttpServer::ForeignCaFile();
  I::Info(c).clear();
  I::TransferURL(c, U(server.url("/secure.htm")), false, false, u"");
  EXPECT_FALSE(I::DownloadResult(c)) << "a certificate that does not verify is refused";
  EXPECT_TRUE(I::Info(c).empty());
  platform::HttpSettings() = saved;
}

}  // namespace
}  // namespace korvanta::test
