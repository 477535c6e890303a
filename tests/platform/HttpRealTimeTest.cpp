// The one test of the HTTP layer's waits on the real clock and the real sockets: the idle callback
// runs while a silent server is waited for, and the idle time-out ends the wait. The deadlines and
// the callback's pace are tested on a fake clock in HttpTest.cpp; this only shows that the real
// clock and poll are wired in, so it asserts no duration: a loaded machine must not change its
// verdict.
#include "Http.h"

#include "TestHttpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace {

using namespace korvanta::platform;
using korvanta::test::Connection;
using korvanta::test::TestHttpServer;
using Clock = std::chrono::steady_clock;

TEST(HttpRealTime, IdleCallbackRunsUntilTheIdleTimeOut) {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  const HttpOptions saved = HttpSettings();
  HttpSettings().idleTimeoutMs = 1000;
  TestHttpServer server;
  server.Route("/silent", [](Connection& c) { c.SleepMs(600000); });

  std::vector<Clock::time_point> calls{Clock::now()};
  InternetHandle internet(u"TmxWebUpdate");
  ConnectionHandle connection(internet, HttpScheme::Http, u"127.0.0.1", server.port(), u"", u"");
  RequestHandle request(connection, u"/silent", [&calls] {
    calls.push_back(Clock::now());
    return false;
  });
  EXPECT_FALSE(request.Send());
  calls.push_back(Clock::now());
  EXPECT_EQ(request.Error(), HttpError::IdleTimeout) << request.LastError();
  HttpSettings() = saved;

  // A start, at least one call (every poll of the wait is followed by one once a slice has
  // passed, however late the poll returns), the end.
  EXPECT_GE(calls.size(), 3u);
}

}  // namespace
