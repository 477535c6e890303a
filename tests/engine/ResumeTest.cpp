// uoResume: an update file that survives lost connections within a run and stopped runs, and never
// mixes two versions of the file.
#include "FileWriter.h"
#include "PartialDownload.h"
#include "RunFixture.h"
#include "Signing.h"
#include "UniqueFd.h"

#include <fcntl.h>

#include <map>
#include <set>

namespace korvanta::test {
namespace {

using I = TmxWebUpdateInternals;
namespace fs = std::filesystem;

// Length of the default served file; every cut offset in these tests lies inside it.
constexpr std::uint64_t kSize = 100000;

// Builds a server-side file version whose bytes come from the deterministic pattern of seed, so
// versions with different seeds differ and Whole can recompute the expected content. etag and
// lastModified are the validators the server sends; the cases use an empty string where a version
// has none.
ServedFile::Version PatternFile(std::uint64_t seed, std::string etag, std::string lastModified = {},
                                std::uint64_t size = kSize) {
  return {size, [seed](std::uint64_t at, char* out, std::size_t n) { ServedFile::Pattern(seed, at, out, n); },
          std::move(etag), std::move(lastModified)};
}

// The full expected content of a version, recomputed from the same pattern the server streams.
std::string Whole(std::uint64_t seed, std::uint64_t size = kSize) {
  return ServedFile::PatternBytes(seed, 0, static_cast<std::size_t>(size));
}

class Resume : public RunFixture {
 protected:
  // Every test here starts with uoResume on; the test that runs without resumption sets its own
  // options.
  void SetUp() override {
    RunFixture::SetUp();
    c.setOptions({uoRunUpdate, uoOverwrite, uoResume});
    server.Route("/Update.zip", file.Responder());
    // The pauses between resumptions, each as the sum of its slices, told apart by the requests
    // the server had received when they were slept.
    services.onProcessMessages = [this] {
      // The server's request count at this moment is the key a pause is filed under. In the first
      // test, the 1000 ms slept after request 1 was cut lands under key 1.
      const std::size_t requests = server.Requests().size();
      if (services.sleeps.size() > seenSleeps) {
        for (; seenSleeps < services.sleeps.size(); ++seenSleeps) pauses[requests] += services.sleeps[seenSleeps];
      }
      // Per-test hook, run after the pause bookkeeping on every message pump.
      if (onMessages) onMessages();
    };
    // Counts error events, so tests can tell a silent abort (0) from a reported failure (1).
    c.setOnDownloadError([this](TmxWebUpdate&) { ++errors; });
    // Records each (total, done) progress pair, and lets a test act on the client from inside the
    // progress callback.
    c.setOnDownload([this](TmxWebUpdate& sender, std::int32_t total, std::int32_t done) {
      events.emplace_back(total, done);
      if (onBlock) onBlock(sender);
    });
  }
  void Download() { I::TransferURL(c, U(Url("/Update.zip")), true, true, U(target.string())); }
  std::string RequestTail(std::size_t i) const {
    const std::string request = server.Requests().at(i);
    return request.substr(request.find("Accept: */*\r\n"));
  }
  // The expected tail of a resumption request: an open-ended range from byte from, guarded by
  // If-Range with the validator of the first response.
  static std::string Ranged(std::uint64_t from, const std::string& validator) {
    return "Accept: */*\r\nRange: bytes=" + std::to_string(from) + "-\r\nIf-Range: " + validator + "\r\n\r\n";
  }
  // The partial file and its record sit beside the target under names the platform helpers derive
  // from "Update.zip".
  fs::path Partial() const { return folder_ / platform::PartialFileName("Update.zip"); }
  fs::path Record() const { return folder_ / platform::PartialRecordName("Update.zip"); }

  // Seed 1 with the strong ETag "v1"; tests may cut or replace it.
  ServedFile file{PatternFile(1, "\"v1\"")};
  const fs::path target = folder_ / "Update.zip";
  std::map<std::size_t, unsigned> pauses;  // requests received -> milliseconds paused
  // Index into services.sleeps of the first sleep not yet filed in pauses; a test that clears the
  // sleeps must reset this to 0 as well.
  std::size_t seenSleeps = 0;
  int errors = 0;
  std::vector<std::pair<std::int32_t, std::int32_t>> events;
  std::function<void(TmxWebUpdate&)> onBlock;
  std::function<void()> onMessages;
};

// The request bytes of a resumption, exactly, and the file whole: every byte once, in place.
TEST_F(Resume, ALostConnectionIsAskedAgainFromTheByteReachedWithRangeAndIfRange) {
  // Drops after bytes 30000 and 70001, giving three requests: the first, then ranges from 30000
  // and from 70001.
  file.CutAt({30000, 70001});
  Download();
  EXPECT_TRUE(I::DownloadResult(c));
  EXPECT_EQ(errors, 0);
  EXPECT_TRUE(ReadFile(target) == Whole(1));
  EXPECT_FALSE(fs::exists(Partial()));
  EXPECT_FALSE(fs::exists(Record()));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  ASSERT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Requests()[0], "GET /Update.zip HTTP/1.0\r\n" + host +
                                      "User-Agent: TmxWebUpdate\r\nAccept: */*\r\n\r\n")
      << "the first request is the classic one";
  EXPECT_EQ(server.Requests()[1], "GET /Update.zip HTTP/1.0\r\n" + host +
                                      "User-Agent: TmxWebUpdate\r\nAccept: */*\r\n"
                                      "Range: bytes=30000-\r\nIf-Range: \"v1\"\r\n\r\n");
  EXPECT_EQ(RequestTail(2), Ranged(70001, "\"v1\""));
  // Per connection: 30000, then 70001 − 30000 = 40001, then 100000 − 70001 = 29999, which sum to
  // exactly kSize.
  EXPECT_EQ(file.BodyBytesSent(), (std::vector<std::uint64_t>{30000, 40001, kSize - 70001})) << "no byte sent twice";
  // Keys 1 and 2: one 1000 ms pause after each cut request. Neither grows, because each resumption
  // brought bytes.
  EXPECT_EQ(pauses, (std::map<std::size_t, unsigned>{{1, 1000}, {2, 1000}}))
      << "each resumption that brought bytes starts the pauses afresh";
  // Downloaded keeps growing across the resumptions, to the whole length.
  ASSERT_FALSE(events.empty());
  // The done count is strictly increasing, so progress never falls back to zero when a resumption
  // starts.
  for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i].second, events[i - 1].second);
  EXPECT_EQ(events.back(), std::make_pair(std::int32_t{kSize}, std::int32_t{kSize}));
}

// How each answer to a resumption is taken; none may leave a file mixing two versions.
TEST_F(Resume, EveryAnswerToAResumptionKeepsTheFileOneVersion) {
  // The version served first, an optional version swapped in during the pause, the manner of the
  // cut at byte 40000, the expected tail of the second request (empty means unchecked), and the
  // expected final bytes.
  struct Case {
    const char* why;
    ServedFile::Version first;
    std::optional<ServedFile::Version> replacedBy;  // after the cut
    ServedFile::Cut cut;
    std::string secondRequest;  // from "Accept:" on
    std::string result;
  } cases[] = {
      {"a reset, a strong ETag: continued", PatternFile(1, "\"v1\""), std::nullopt, ServedFile::Cut::kReset, "",
       Whole(1)},
      {"silence past the idle time-out: continued", PatternFile(1, "\"v1\""), std::nullopt,
       ServedFile::Cut::kStall, "", Whole(1)},
      {"the file replaced: the server sends all of the new one", PatternFile(1, "\"v1\""),
       PatternFile(2, "\"v2\""), ServedFile::Cut::kClose, Ranged(40000, "\"v1\""), Whole(2)},
      {"no ETag: Last-Modified is the validator", PatternFile(1, "", "Tue, 01 Dec 2026 10:00:00 GMT"),
       std::nullopt, ServedFile::Cut::kClose, Ranged(40000, "Tue, 01 Dec 2026 10:00:00 GMT"), Whole(1)},
      {"a weak ETag is no validator for a range", PatternFile(1, "W/\"v1\"", "Tue, 01 Dec 2026 10:00:00 GMT"),
       std::nullopt, ServedFile::Cut::kClose, Ranged(40000, "Tue, 01 Dec 2026 10:00:00 GMT"), Whole(1)},
      {"no validator at all: the whole file again", PatternFile(1, ""), PatternFile(3, ""),
       ServedFile::Cut::kClose, "Accept: */*\r\n\r\n", Whole(3)},
      {"a shorter new file", PatternFile(1, "\"v1\""), PatternFile(4, "\"v4\"", "", 50000),
       ServedFile::Cut::kClose, Ranged(40000, "\"v1\""), Whole(4, 50000)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    // A distinct path per case keeps routes apart; &k − cases is the row's index.
    const std::string path = "/case" + std::to_string(&k - cases);
    ServedFile served(k.first);
    server.Route(path, served.Responder());
    // The cut happens at byte 40000, either by reset, by a stall past the idle time-out, or by a
    // clean close.
    served.CutAt({40000}, k.cut);
    const std::size_t before = server.Requests().size();
    bool replaced = false;
    onMessages = [&] {
      // The swap happens once, at the first pause, which falls after the cut and before the
      // resumption, so the resumption meets the new version. For the replaced row the If-Range
      // "v1" no longer matches, and the whole of v2 replaces the held bytes.
      if (k.replacedBy && !replaced && !services.sleeps.empty()) {
        served.Replace(*k.replacedBy);
        replaced = true;
      }
    };
    errors = 0;
    I::TransferURL(c, U(Url(path)), true, true, U(target.string()));
    // Cleared because the hook captures k and replaced by reference, and both go out of scope with
    // this iteration.
    onMessages = {};
    EXPECT_TRUE(I::DownloadResult(c));
    EXPECT_EQ(errors, 0);
    EXPECT_TRUE(ReadFile(target) == k.result);
    // Exactly two requests per case: the cut one and a single resumption or restart.
    ASSERT_EQ(server.Requests().size(), before + 2);
    if (!k.secondRequest.empty()) {
      EXPECT_EQ(RequestTail(before + 1), k.secondRequest);
    }
    // DownloadedBytes equals the final size, e.g. 50000 for the shorter file rather than 40000
    // plus anything.
    EXPECT_EQ(c.DownloadedBytes(), k.result.size());
    EXPECT_FALSE(fs::exists(Partial()));
    fs::remove(target);
    // The pause bookkeeping is reset so the next case's swap trigger and pauses start clean.
    services.sleeps.clear();
    seenSleeps = 0;
  }
}

// A 206 for other bytes than asked is never appended: the whole file is asked for again.
TEST_F(Resume, ARangeOtherThanAskedIsNotAppended) {
  int requests = 0;
  const std::string whole = Whole(1);
  // The first answer brings 40000 of 100000 bytes and ends. The second is a 206 that starts at
  // byte 0 although 40000 was asked for. Any later answer is a plain 200.
  server.Route("/odd", [&](Connection& conn) {
    if (++requests == 1) {
      conn.Write("HTTP/1.0 200 OK\r\nETag: \"v1\"\r\nContent-Length: 100000\r\n\r\n" + whole.substr(0, 40000));
    } else if (requests == 2) {  // from byte 0 though 40000 was asked for
      conn.Write("HTTP/1.0 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes 0-99999/100000\r\n"
                 "Content-Length: 100000\r\n\r\n" + whole);
    } else {
      conn.Write("HTTP/1.0 200 OK\r\nETag: \"v1\"\r\nContent-Length: 100000\r\n\r\n" + whole);
    }
  });
  I::TransferURL(c, U(Url("/odd")), true, true, U(target.string()));
  EXPECT_TRUE(I::DownloadResult(c));
  EXPECT_TRUE(ReadFile(target) == whole);
  ASSERT_EQ(server.Requests().size(), 3u);
  // The third request carries no Range: the mismatched 206 was discarded and the file restarted.
  EXPECT_EQ(RequestTail(2), "Accept: */*\r\n\r\n");
}

// A 206 is appended only when it names the validator asked for: a server that ignores If-Range
// and leaves the validator out may be sending the bytes of a file that changed since.
TEST_F(Resume, A206IsAppendedOnlyUnderTheValidatorAskedFor) {
  // Each row gives the validator of the first response, the validator on the 206, the If-Range the
  // resumption must carry, and whether the server's bytes changed in between.
  struct Case {
    const char* why;
    std::string firstValidator;   // header line of the first response
    std::string rangeValidator;   // header line of the 206, if any
    std::string ifRange;          // what the resumption must ask with
    bool changed;                 // the 206 and any later answer carry a file changed since
  } cases[] = {
      {"no validator on the 206, the file changed", "ETag: \"v1\"\r\n", "", "\"v1\"", true},
      {"another ETag on the 206", "ETag: \"v1\"\r\n", "ETag: \"v2\"\r\n", "\"v1\"", true},
      {"a weak form of the same ETag", "ETag: \"v1\"\r\n", "ETag: W/\"v1\"\r\n", "\"v1\"", true},
      {"the same strong ETag", "ETag: \"v1\"\r\n", "ETag: \"v1\"\r\n", "\"v1\"", false},
      {"the same Last-Modified, the validator asked with", "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n",
       "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n", "Tue, 01 Dec 2026 10:00:00 GMT", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    const std::string path = "/changed" + std::to_string(&k - cases);
    // now is what the server holds at resumption time; for unchanged rows it equals first.
    const std::string first = Whole(1), now = k.changed ? Whole(2) : Whole(1);
    int requests = 0;
    server.Route(path, [&](Connection& conn) {
      if (++requests == 1) {
        conn.Write("HTTP/1.0 200 OK\r\n" + k.firstValidator + "Content-Length: 100000\r\n\r\n" +
                   first.substr(0, 40000));
      } else if (requests == 2) {  // If-Range ignored: the rest of whatever the server holds now
        conn.Write("HTTP/1.0 206 Partial Content\r\n" + k.rangeValidator +
                   "Content-Range: bytes 40000-99999/100000\r\nContent-Length: 60000\r\n\r\n" + now.substr(40000));
      } else {
        conn.Write("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + now);
      }
    });
    const std::size_t before = server.Requests().size();
    errors = 0;
    I::TransferURL(c, U(Url(path)), true, true, U(target.string()));
    EXPECT_TRUE(I::DownloadResult(c));
    EXPECT_EQ(errors, 0);
    EXPECT_TRUE(ReadFile(target) == now) << "the file is exactly one version";
    // A rejected 206 costs one more request, the whole file: three requests against two.
    ASSERT_EQ(server.Requests().size(), before + (k.changed ? 3 : 2));
    // In the Last-Modified row the If-Range value is the date string itself, since no ETag was
    // sent.
    EXPECT_EQ(RequestTail(before + 1), Ranged(40000, k.ifRange));
    if (k.changed) {
      EXPECT_EQ(RequestTail(before + 2), "Accept: */*\r\n\r\n") << "then the whole file";
    }
    fs::remove(target);
  }
}

// An error page in answer to a resumption is no new version of the file: the bytes held stay and
// the resumption is asked again; a 416 (the server's file is now shorter) asks for the whole file.
TEST_F(Resume, AnErrorAnswerToAResumptionKeepsThePartialFile) {
  struct Case {
    const char* why;
    std::string refusal;  // the answers to the resumptions before the last
    int refusals;
    bool gaveUp;          // every resumption refused: the transfer fails, the partial file stays
    std::string last;     // the request that finally brought the file, from "Accept:" on
  } cases[] = {
      {"a 503 once, then the rest", "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 19\r\n\r\nService Unavailable",
       1, false, Ranged(40000, "\"v1\"")},
      {"a 404 page once, then the rest", "HTTP/1.0 404 Not Found\r\nContent-Length: 9\r\n\r\nNot Found", 1, false,
       Ranged(40000, "\"v1\"")},
      {"a 416: the whole file", "HTTP/1.0 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n", 1, false,
       "Accept: */*\r\n\r\n"},
      {"a 503 to every resumption", "HTTP/1.0 503 Service Unavailable\r\nContent-Length: 19\r\n\r\nService Unavailable",
       100, true, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    const std::string path = "/refused" + std::to_string(&k - cases);
    const std::string whole = Whole(1);
    int requests = 0;
    server.Route(path, [&](Connection& conn) {
      ++requests;
      // The first answer brings 40000 bytes, the next k.refusals answers are the refusal, and any
      // later one delivers the file.
      if (requests == 1) {
        conn.Write("HTTP/1.0 200 OK\r\nETag: \"v1\"\r\nContent-Length: 100000\r\n\r\n" + whole.substr(0, 40000));
      } else if (requests <= 1 + k.refusals) {
        conn.Write(k.refusal);
      } else if (k.last.starts_with("Range")) {
        conn.Write("HTTP/1.0 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes 40000-99999/100000\r\n"
                   "Content-Length: 60000\r\n\r\n" + whole.substr(40000));
      } else {
        conn.Write("HTTP/1.0 200 OK\r\nETag: \"v1\"\r\nContent-Length: 100000\r\n\r\n" + whole);
      }
    });
    const std::size_t before = server.Requests().size();
    errors = 0;
    I::TransferURL(c, U(Url(path)), true, true, U(target.string()));
    // 100 refusals exceed what the client will try, so this row ends in a reported failure.
    if (k.gaveUp) {
      EXPECT_FALSE(I::DownloadResult(c));
      EXPECT_EQ(errors, 1);
      EXPECT_FALSE(fs::exists(target)) << "an error page never becomes the update file";
      ASSERT_TRUE(fs::exists(Partial()));
      EXPECT_TRUE(ReadFile(Partial()) == whole.substr(0, 40000)) << "the bytes held stay for a later run";
    } else {
      EXPECT_TRUE(I::DownloadResult(c));
      EXPECT_EQ(errors, 0);
      EXPECT_TRUE(ReadFile(target) == whole) << "the file is exactly the served one";
      EXPECT_EQ(RequestTail(server.Requests().size() - 1), k.last);
      // Three requests: the first, one refused resumption, and the one that brought the file.
      EXPECT_EQ(server.Requests().size(), before + 3);
    }
    fs::remove(target);
    fs::remove(Partial());
    fs::remove(Record());
    services.sleeps.clear();
    seenSleeps = 0;
  }
}

// Many drops are followed while the file grows; five in a row that bring nothing end it.
TEST_F(Resume, GivesUpAfterFiveResumptionsInARowThatBringNothing) {
  // Twelve cuts 5000 bytes apart take the file to byte 60000 over twelve connections.
  file.CutAt({5000, 10000, 15000, 20000, 25000, 30000, 35000, 40000, 45000, 50000, 55000, 60000});
  int connections = 0;
  server.Route("/dropping", [&, serve = file.Responder()](Connection& conn) {
    if (++connections <= 12) return serve(conn);  // each of these brings 5000 bytes more
    // After that, a 206 header that promises bytes 60000–99999 but sends no body, so each
    // resumption brings nothing.
    conn.Write("HTTP/1.0 206 Partial Content\r\nETag: \"v1\"\r\nContent-Range: bytes 60000-99999/100000\r\n"
               "Content-Length: 40000\r\n\r\n");
  });
  I::TransferURL(c, U(Url("/dropping")), true, true, U(target.string()));
  EXPECT_FALSE(I::DownloadResult(c));
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(server.Requests().size(), 17u) << "12 that brought bytes, then 5 resumptions that brought none";
  std::map<std::size_t, unsigned> expected;
  for (std::size_t i = 1; i <= 12; ++i) expected[i] = 1000;
  // The first 12 requests each brought bytes, so their pauses are 1000 ms. Then requests 13 to 16
  // bring nothing, and the pause doubles from 2000 to 4000 to 8000 and stays at 8000. Request 17,
  // the fifth in a row to bring nothing, ends the transfer without a further pause.
  expected.insert({{13, 2000}, {14, 4000}, {15, 8000}, {16, 8000}});
  EXPECT_EQ(pauses, expected);
  EXPECT_FALSE(fs::exists(target)) << "a partial file never sits under the final name";
  EXPECT_TRUE(ReadFile(Partial()) == Whole(1).substr(0, 60000));
  // The descriptor of the folder is owned by UniqueFd, which is the form ReadPartialRecord takes
  // the folder in.
  const platform::UniqueFd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY));
  const auto record = platform::ReadPartialRecord(folder.get(), "Update.zip");
  ASSERT_TRUE(record.has_value());
  // The record keeps the address, the strong validator and the full size, so a later run can check
  // it is still the same file.
  EXPECT_EQ(record->url, Url("/dropping"));
  EXPECT_EQ(record->validator, "\"v1\"");
  EXPECT_EQ(record->size, static_cast<std::int64_t>(kSize));
}

// A server that answers every resumption with the whole file (200) and drops it again: only a
// file that grows past the furthest byte reached so far restores the budget.
TEST_F(Resume, OnlyGrowthPastTheFurthestByteRestoresTheBudget) {
  struct Case {
    const char* why;
    // Maps the connection number (from 1) to how many body bytes it sends before closing; the
    // expected result and request count follow.
    std::function<std::uint64_t(int)> bytesOfConnection;  // before the drop, of the n-th (from 1)
    bool result;
    std::size_t requests;
  } cases[] = {
      {"every restart drops at the same byte: one try and five resumptions", [](int) { return 1000; }, false, 6},
      {"every restart reaches further: followed to the end",
       [](int n) { return std::min<std::uint64_t>(kSize, static_cast<std::uint64_t>(n) * 10000); }, true, 10},
  };
  const std::string head = "HTTP/1.0 200 OK\r\nETag: \"v1\"\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    const std::string path = "/restarting" + std::to_string(&k - cases);
    int connections = 0;
    server.Route(path, [&, k](Connection& conn) {
      // Bounded: a client that never gives up meets servers that answer nothing after 40.
      if (++connections > 40) return conn.Close();
      conn.Write(head + Whole(1).substr(0, k.bytesOfConnection(connections)));
      // The close comes after a body shorter than the Content-Length, which the client sees as a
      // lost connection.
      conn.Close();
    });
    const std::size_t before = server.Requests().size();
    errors = 0;
    I::TransferURL(c, U(Url(path)), true, true, U(target.string()));
    EXPECT_EQ(I::DownloadResult(c), k.result);
    EXPECT_EQ(errors, k.result ? 0 : 1);
    EXPECT_EQ(server.Requests().size() - before, k.requests);
    if (k.result) {
      EXPECT_TRUE(ReadFile(target) == Whole(1));
    }
    fs::remove(target);
  }
}

TEST_F(Resume, AbortDuringAPauseEndsTheTransferWithoutEvent) {
  file.CutAt({30000});
  // The abort is issued at the first pump that sees a sleep, i.e. inside the first pause after the
  // cut.
  onMessages = [&] {
    if (!services.sleeps.empty()) c.Abort();
  };
  Download();
  EXPECT_FALSE(I::DownloadResult(c));
  EXPECT_EQ(errors, 0);
  // A single request: the abort stopped the client before any resumption was sent.
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_LT(services.sleeps.size(), 10u) << "the pause ended at the abort";
  // The 30000 bytes received stay in the partial file for a later run.
  EXPECT_TRUE(ReadFile(Partial()) == Whole(1).substr(0, 30000));
}

TEST_F(Resume, WithoutTheOptionALostConnectionFailsAsBefore) {
  // The same options as the fixture, minus uoResume.
  c.setOptions({uoRunUpdate, uoOverwrite});
  file.CutAt({30000});
  Download();
  EXPECT_FALSE(I::DownloadResult(c));
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(server.Requests().size(), 1u);
  // Without resumption, the bytes received lie under the target's own name, and no partial file or
  // pause appears.
  EXPECT_TRUE(ReadFile(target) == Whole(1).substr(0, 30000)) << "the classic partial file under its name";
  EXPECT_FALSE(fs::exists(Partial()));
  EXPECT_TRUE(services.sleeps.empty());
}

// A run stopped part-way (here by Abort, as a kill leaves the same files) and a later one.
TEST_F(Resume, ALaterRunContinuesThePartialFileOnlyWhileItIsTheSameFile) {
  // Each row gives an action between the two runs, the expected tail of the later run's request
  // (empty means a range from the kept length with "v1"), and the seed whose bytes the final file
  // must hold.
  struct Case {
    const char* why;
    std::function<void()> between;
    std::string secondRequest;
    std::uint64_t seed;
  } cases[] = {
      {"same address, same validator: only the rest is fetched", [] {}, "", 1},
      {"the file replaced on the server: started over", [this] { file.Replace(PatternFile(2, "\"v2\"")); }, "", 2},
      {"a record of another address: started over",
       [this] {
         const platform::UniqueFd folder(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY));
         auto record = *platform::ReadPartialRecord(folder.get(), "Update.zip");
         record.url = "http://elsewhere.example/Update.zip";
         platform::WritePartialRecord(folder.get(), "Update.zip", record);
       },
       "Accept: */*\r\n\r\n", 1},
      {"a damaged record: started over", [this] { WriteFile(Record(), "korvanta partial download 1\n"); },
       "Accept: */*\r\n\r\n", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    file.Replace(PatternFile(1, "\"v1\""));
    // The abort comes from inside the progress callback once 40000 bytes arrived; a block may
    // overshoot, so kept can exceed 40000.
    onBlock = [](TmxWebUpdate& sender) {
      if (sender.DownloadedBytes() >= 40000) sender.Abort();
    };
    Download();
    onBlock = {};
    ASSERT_FALSE(I::DownloadResult(c));
    ASSERT_FALSE(fs::exists(target));
    const std::uint64_t kept = fs::file_size(Partial());
    ASSERT_GE(kept, 40000u);
    k.between();

    const std::size_t before = server.Requests().size();
    events.clear();
    // A fresh client with only uoResume stands for a new run; it shares nothing with c but the
    // files on disk.
    TmxWebUpdate later;
    later.setOptions({uoResume});
    later.setHTTPPort(server.port());
    std::vector<std::int32_t> downloaded;
    later.setOnDownload([&](TmxWebUpdate&, std::int32_t, std::int32_t done) { downloaded.push_back(done); });
    I::TransferURL(later, U(Url("/Update.zip")), true, true, U(target.string()));
    EXPECT_TRUE(I::DownloadResult(later));
    EXPECT_TRUE(ReadFile(target) == Whole(k.seed));
    EXPECT_FALSE(fs::exists(Partial()));
    EXPECT_FALSE(fs::exists(Record()));
    ASSERT_EQ(server.Requests().size(), before + 1);
    // The partial is reused only when the version is unchanged and the range was honoured; the
    // replaced row still asks with "v1" but receives the whole v2.
    const bool continued = k.seed == 1 && k.secondRequest.empty();
    if (k.secondRequest.empty())
      EXPECT_EQ(RequestTail(before), Ranged(kept, "\"v1\""));
    else
      EXPECT_EQ(RequestTail(before), k.secondRequest);
    // The last connection sent either the rest, kSize − kept, or the whole file when the partial
    // was dropped.
    EXPECT_EQ(file.BodyBytesSent().back(), continued ? kSize - kept : kSize);
    ASSERT_FALSE(downloaded.empty());
    // When continued, the very first progress report already lies past kept, since counting starts
    // from the held bytes.
    EXPECT_EQ(downloaded.front() > static_cast<std::int32_t>(kept), continued) << "progress starts where the file is";
    fs::remove(target);
  }
}

// Only partial downloads whose record proves them this program's, and stale, are removed; a
// player's file of the same shape of name stays. A record whose partial file is gone (a kill between
// the two removals) is stale whatever its address and age.
TEST_F(Resume, StalePartialDownloadsGoOnlyByTheirRecord) {
  ServePage("/webupdate.htm", "");
  I::UpdateURL(c) = U(Url("/Update.zip"));
  I::ClientFileName(c) = u"Update.zip";
  c.setTargetFolder(U(folder_.string()));
  const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
  const std::int64_t now = platform::SecondsSinceEpoch();
  // Writes a 4-byte partial file and a record with the given address, validator "\"x\"", size 10,
  // and a save time age seconds ago.
  const auto partial = [&](const std::string& name, const std::string& url, std::int64_t age) {
    WriteFile(folder_ / platform::PartialFileName(name), "part");
    platform::WritePartialRecord(folder, name, {url, "\"x\"", 10, now - age});
  };
  // Expected fates, per the set checked below: old.zip (another address) goes, aged.zip (8 days)
  // goes, fresh.zip (6 days, same address) stays.
  partial("old.zip", "http://elsewhere.example/old.zip", 60);
  partial("aged.zip", Url("/Update.zip"), 8 * 24 * 3600);
  partial("fresh.zip", Url("/Update.zip"), 6 * 24 * 3600);
  // A record with no partial file beside it, as a kill between the two removals leaves; it goes
  // although it is new and of this address.
  platform::WritePartialRecord(folder, "killed.zip", {Url("/Update.zip"), "\"x\"", 10, now});
  // Files whose names only resemble the partial-file names, and are not written by
  // WritePartialRecord, are left untouched.
  WriteFile(folder_ / ".notes.korvanta-partial", "a player's own file");
  WriteFile(folder_ / ".notes.korvanta-partial-record", "not a record");
  WriteFile(folder_ / platform::PartialFileName("lying.zip"), "part");
  // This record names other.zip inside, so it does not prove lying.zip to be this program's, and
  // both lying.zip files stay.
  WriteFile(folder_ / platform::PartialRecordName("lying.zip"),
            "korvanta partial download 1\nname other.zip\nurl x\nvalidator \nsize 1\nsaved 0\n");
  ::close(folder);

  // DownloadUpdate runs the cleanup as well as the transfer, so the folder listing below reflects
  // both.
  I::DownloadUpdate(c);
  EXPECT_TRUE(I::DownloadResult(c));
  EXPECT_TRUE(ReadFile(target) == Whole(1));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder_)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"Update.zip", platform::PartialFileName("fresh.zip"),
                                         platform::PartialRecordName("fresh.zip"), ".notes.korvanta-partial",
                                         ".notes.korvanta-partial-record", platform::PartialFileName("lying.zip"),
                                         platform::PartialRecordName("lying.zip")}));
}

// With a key the partial file takes its name only once the signature verified over the whole
// file, the part written by an earlier run included; a refused file leaves nothing to continue.
TEST_F(Resume, WithAKeyTheNameIsTakenOnlyAfterTheWholeFileVerified) {
  const platform::SigningKeyPair publisher = platform::GenerateSigningKeyPair();
  // Signs a message built from the product, version, file name, an empty field and the SHA-256 hex
  // digest of the given bytes, as a publisher would.
  const auto signFor = [&](const std::string& bytes) {
    platform::Sha256 digest;
    digest.Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return platform::SignMessage(publisher.secretKeyBase64,
                                 *platform::UpdateSignatureMessage({"Korvanta", "0.3.0.0", "Update.zip", "",
                                                                    digest.FinalHex()}));
  };
  c.setPublicKey(U(publisher.publicKeyBase64));
  c.setTargetFolder(U(folder_.string()));
  I::UpdateURL(c) = U(Url("/Update.zip"));
  I::ClientFileName(c) = u"Update.zip";
  I::ProductName(c) = u"Korvanta";
  I::ProductVersion(c) = u"0.3.0.0";

  struct Case {
    const char* why;
    std::string signedBytes;
    bool installed;
  } cases[] = {
      {"a genuine file, continued by a later run", Whole(1), true},
      {"a file that does not verify", Whole(5), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.why);
    // An old archive at the target shows that neither an aborted run nor a refused file touches
    // it.
    WriteFile(target, "the old archive");
    // Whole(1) is what the server serves; Whole(5) is a different file, so its signature cannot
    // match the served bytes.
    I::Signature(c) = U(signFor(k.signedBytes));
    // The abort after 40000 bytes leaves a partial file for the second run to continue.
    onBlock = [](TmxWebUpdate& sender) {
      if (sender.DownloadedBytes() >= 40000) sender.Abort();
    };
    I::DownloadUpdate(c);
    onBlock = {};
    ASSERT_FALSE(I::DownloadResult(c));
    EXPECT_EQ(ReadFile(target), "the old archive");
    ASSERT_TRUE(fs::exists(Partial()));

    errors = 0;
    // The second run fetches the rest and verifies the signature over all the bytes, including
    // those written by the first run.
    I::DownloadUpdate(c);
    EXPECT_EQ(I::DownloadResult(c), k.installed);
    EXPECT_EQ(errors, k.installed ? 0 : 1);
    // On refusal the old archive stays, and the partial file and record are removed, so nothing is
    // left to continue.
    EXPECT_TRUE(ReadFile(target) == (k.installed ? Whole(1) : "the old archive"));
    EXPECT_FALSE(fs::exists(Partial()));
    EXPECT_FALSE(fs::exists(Record()));
  }
}

}  // namespace
}  // namespace korvanta::test
