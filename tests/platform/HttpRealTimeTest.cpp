// The one test of the HTTP layer's waits on the real clock and the real sockets: the idle callback
// keeps running while a silent server is waited for, and the idle time-out ends the wait. The
// deadlines themselves are tested on a fake clock in HttpTest.cpp; this only shows that the real
// clock and poll are wired in. Run alone (RUN_SERIAL), with a bound of three slices per gap.
#include "Http.h"

#include "TestHttpServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace {

using namespace korvanta::platform;
using korvanta::test::Connection;
using korvanta::test::TestHttpServer;
using Clock = std::chrono::steady_clock;

TEST(HttpRealTime, IdleCallbackRunsEverySliceUntilTheIdleTimeOut) {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  const HttpOptions saved = HttpSettings();
  HttpSettings().idleTimeoutMs = 1000;
  const long slice = HttpSettings().waitSliceMs;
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

  long longest = 0;
  for (std::size_t i = 1; i < calls.size(); ++i)
    longest = std::max<long>(longest, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             calls[i] - calls[i - 1])
                                                             .count()));
  EXPECT_GE(calls.size(), 3u);  // a start, at least one call, the end
  EXPECT_LE(longest, 3 * slice) << "the idle callback was not called for " << longest << " ms";
}

}  // namespace
