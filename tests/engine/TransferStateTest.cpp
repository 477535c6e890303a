// The transfer's states as its trace tells them: every change of state once, in order, with why;
// and a refusal that reads nothing says why under korvanta.http.
#include "LogCapture.h"
#include "RunFixture.h"

#include <stdexcept>

namespace korvanta::test {
namespace {

using I = TmxWebUpdateInternals;

// Collects the trace as "From -> To" changes, and the whole lines.
class TraceCapture {
 public:
  TraceCapture() {
    platform::InstallTraceSink([this](std::string_view category, std::string_view message) {
      lines_.push_back(std::string(category) + ": " + std::string(message));
      const std::size_t colon = message.rfind(": ", message.find(" -> "));
      const std::size_t open = message.find(" (", colon);
      changes_.push_back(std::string(message.substr(colon + 2, open - colon - 2)));
    });
  }
  ~TraceCapture() { platform::InstallTraceSink(nullptr); }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  const std::vector<std::string>& changes() const { return changes_; }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> changes_, lines_;
};

class TransferStates : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    c.setOnDownloadError([this](TmxWebUpdate&) { ++errors; });
  }
  int errors = 0;
};

using Changes = std::vector<std::string>;
const Changes kWhole = {"Connecting -> Sending", "Sending -> Answered", "Answered -> Receiving",
                        "Receiving -> Completed"};

// One row per way a transfer ends; each ends once, through one end, with the result and the event
// its end gives.
TEST_F(TransferStates, EachWayATransferEndsIsOneSequenceOfStates) {
  server.RouteResponse("/page", TestHttpServer::Response(200, "line\r\n"));
  server.RouteResponse("/unsized", TestHttpServer::Response(200, "body", false));
  server.RouteResponse("/big", TestHttpServer::Response(200, std::string(5000, 'x')));
  struct Case {
    const char* why;
    std::string url;
    bool toFile;
    std::function<void(TmxWebUpdate&)> onBlock;
    Changes changes;
    bool result;
    int errors;
  } cases[] = {
      {"a page", Url("/page"), false, {}, kWhole, true, 0},
      {"a file", Url("/big"), true, {}, kWhole, true, 0},
      {"a file without Content-Length", Url("/unsized"), true, {},
       {"Connecting -> Sending", "Sending -> Answered", "Answered -> Failed"}, false, 1},
      {"no server", "http://127.0.0.2/nothing", true, {},
       {"Connecting -> Sending", "Sending -> Answered", "Answered -> Failed"}, false, 1},
      {"Abort from OnDownload", Url("/big"), true, [](TmxWebUpdate& s) { s.Abort(); },
       {"Connecting -> Sending", "Sending -> Answered", "Answered -> Receiving", "Receiving -> Aborted"}, false, 0},
      {"a handler that raises", Url("/big"), true, [](TmxWebUpdate&) { throw std::runtime_error("handler"); },
       {"Connecting -> Sending", "Sending -> Answered", "Answered -> Receiving", "Receiving -> Raised"}, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    c.setOnDownload([&](TmxWebUpdate& s, std::int32_t, std::int32_t) {
      if (k.onBlock) k.onBlock(s);
    });
    errors = 0;
    TraceCapture trace;
    I::TransferURL(c, U(k.url), k.toFile, k.toFile, U((folder_ / "file").string()));
    EXPECT_EQ(trace.changes(), k.changes) << testing::PrintToString(trace.lines());
    EXPECT_EQ(I::DownloadResult(c), k.result);
    EXPECT_EQ(errors, k.errors);
  }
}

TEST_F(TransferStates, TheTraceNamesTheAddressAndWhy) {
  server.RouteResponse("/unsized", TestHttpServer::Response(200, "body", false));
  TraceCapture trace;
  I::TransferURL(c, U(Url("/unsized")), true, true, U((folder_ / "file").string()));
  ASSERT_FALSE(trace.lines().empty());
  EXPECT_EQ(trace.lines().back(), "korvanta.http: GET " + Url("/unsized") + ": Answered -> Failed (no Content-Length)");
}

// A lost connection of a resumable download goes through a pause and a second request.
TEST_F(TransferStates, AResumptionPausesAndSendsAgain) {
  c.setOptions({uoResume});
  ServedFile file({50000, [](std::uint64_t at, char* out, std::size_t n) { ServedFile::Pattern(1, at, out, n); },
                   "\"v1\"", ""});
  file.CutAt({20000});
  server.Route("/Update.zip", file.Responder());
  TraceCapture trace;
  I::TransferURL(c, U(Url("/Update.zip")), true, true, U((folder_ / "Update.zip").string()));
  EXPECT_TRUE(I::DownloadResult(c));
  EXPECT_EQ(trace.changes(), (Changes{"Connecting -> Sending", "Sending -> Answered", "Answered -> Receiving",
                                      "Receiving -> Pausing", "Pausing -> Sending", "Sending -> Answered",
                                      "Answered -> Receiving", "Receiving -> Completed"}));
}

// A response without Content-Length in file mode reads nothing; the diagnostics say so, once, and
// a server that could not be reached is not blamed for a missing header as well.
TEST_F(TransferStates, AFileRefusedForWantOfContentLengthSaysWhy) {
  server.RouteResponse("/unsized", TestHttpServer::Response(200, "body", false));
  {
    LogCapture log;
    I::TransferURL(c, U(Url("/unsized")), true, true, U((folder_ / "file").string()));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"korvanta.http: GET " + Url("/unsized") +
                                                    " refused: the response names no Content-Length, which a file "
                                                    "needs"}));
  }
  LogCapture log;
  I::TransferURL(c, u"http://127.0.0.2/nothing", true, true, U((folder_ / "file").string()));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("korvanta.http: GET http://127.0.0.2/nothing failed: ")) << log.lines()[0];
  EXPECT_FALSE(std::filesystem::exists(folder_ / "file"));
}

}  // namespace
}  // namespace korvanta::test
