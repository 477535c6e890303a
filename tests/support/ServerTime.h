// The HTTP layer's clock and wait hook for tests against a TestHttpServer, installed while the
// object lives. Time stands still while the client waits on a connection whose responder may still
// be talking; on a connection that lets time pass (Connection::LetTimePass, StaySilent) each wait
// with nothing left to read passes at once. So a deadline falls after exactly the waits the layer
// computed, and a server that answers late on a loaded machine is never taken for a silent one.
#pragma once

#include "Http.h"
#include "TestHttpServer.h"

#include <chrono>
#include <cstdint>

namespace korvanta::test {

class ServerTime {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ServerTime(const TestHttpServer& server) : saved_(platform::HttpSettings()) {
    platform::HttpOptions& options = platform::HttpSettings();
    options.clock = [this] { return now_; };
    options.wait = [this, &server](std::chrono::milliseconds timeout, const platform::HttpOptions::Poll& poll,
                                   std::uint16_t localPort) {
      if (localPort == 0 || !server.LetsTimePass(localPort)) {
        poll(timeout);  // real time, for the server's bytes; the clock stands still
        return;
      }
      if (poll(std::chrono::milliseconds(0))) return;  // bytes still to read: no time passes
      now_ += timeout;
    };
  }
  ~ServerTime() {
    platform::HttpSettings().clock = saved_.clock;
    platform::HttpSettings().wait = saved_.wait;
  }
  ServerTime(const ServerTime&) = delete;
  ServerTime& operator=(const ServerTime&) = delete;

  long ElapsedMs() const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now_ - kEpoch).count());
  }

 private:
  static constexpr Clock::time_point kEpoch{};
  Clock::time_point now_ = kEpoch;
  platform::HttpOptions saved_;
};

}  // namespace korvanta::test
