// A loopback HTTP(S) server for tests: it binds 127.0.0.1 on a free port, reads one request per
// connection (request line and headers, no body), hands the connection to the responder routed
// for the request target, and closes the connection when the responder returns.
//
//   TestHttpServer server;                                   // or TestHttpServer server({.tls = true});
//   server.RouteResponse("/page", TestHttpServer::Response(200, "hello"));
//   server.Route("/slow", [](Connection& c) { c.Write(head); c.SleepMs(200); c.Write(rest); });
//   ... GET server.url("/page") ...
//   EXPECT_EQ(server.Paths(), (std::vector<std::string>{"/page"}));
//
// Unknown targets get a 404 with a small body and a Content-Length. The destructor stops the
// server promptly: blocked reads and writes are woken by shutting the sockets down, and SleepMs,
// WaitOpen and StaySilent return early, so a responder that waits never holds the test binary.
//
// A test orders its responders' steps against its own with named latches, never with time:
//   server.Route("/late", [](Connection& c) { c.Signal("asked"); if (c.WaitOpen("answer")) c.Write(page); });
//   ... server.WaitSignal("asked"); put the client in the state to catch; server.Open("answer"); ...
// and lets its fake clock run only while a connection is silent (ServerTime.h):
//   server.Route("/silent", [](Connection& c) { c.StaySilent(); });
// TLS uses a certificate for 127.0.0.1 and localhost signed by a CA made at run time; point the
// client at CaFile() (or ForeignCaFile() for a CA the server's certificate does not chain to).
// Constructing a server makes the process ignore SIGPIPE, so a write to a vanished peer fails
// with an error instead of ending the test binary.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace korvanta::test {

class TestHttpServer;

struct SslDeleter {
  void operator()(ssl_st* ssl) const;
};
struct SslContextDeleter {
  void operator()(ssl_ctx_st* context) const;
};

// One accepted connection, as a responder sees it. Every call is harmless after Close or Reset.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The raw request: request line and headers up to and including the empty line.
  const std::string& Request() const { return request_; }
  // Sends all bytes; false when the peer is gone or the connection is closed.
  bool Write(std::string_view bytes);
  // Waits; returns false early when the server is stopping.
  bool SleepMs(int milliseconds);
  // Waits until the peer's TCP stack has acknowledged every byte written so far, so the peer can
  // read them without waiting; false when the server is stopping or the connection is gone.
  bool WaitDelivered();
  // Waits until the test opens the latch of this name (TestHttpServer::Open); false when the server
  // is stopping.
  bool WaitOpen(const std::string& latch);
  // Tells the test that this responder got here (TestHttpServer::WaitSignal).
  void Signal(const std::string& name);
  // From now on the client's waits on this connection let its fake clock run whenever it has
  // nothing left to read (ServerTime.h): a responder that talks slowly meets the client's deadlines.
  void LetTimePass();
  // Sends nothing more: once the client has every byte written so far, time passes for its waits
  // on this connection, until the client closes it or the server stops.
  void StaySilent();
  // Aborts the connection: the peer sees a reset, not an orderly end.
  void Reset();
  // Orderly end (TLS close_notify, then FIN); waits briefly for the peer to close its side so
  // that no unread byte turns the close into a reset.
  void Close();

 private:
  friend class TestHttpServer;
  Connection(TestHttpServer& server, int fd);
  bool Receive(std::string& into);  // false at end of stream or on error
  void Release();

  TestHttpServer& server_;
  int fd_;
  std::uint16_t peerPort_ = 0;  // the client's end, once time passes for this connection
  std::unique_ptr<ssl_st, SslDeleter> ssl_;
  std::string request_;
};

class TestHttpServer {
 public:
  struct Options {
    bool tls = false;  // serve HTTPS with the test certificate
  };
  using Responder = std::function<void(Connection&)>;

  TestHttpServer() : TestHttpServer(Options{}) {}
  explicit TestHttpServer(Options options);
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;
  ~TestHttpServer();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port><path>", or https when serving TLS.
  std::string url(const std::string& path) const;

  // Exact match on the request line's target (for a proxy request, the absolute address).
  void Route(const std::string& target, Responder responder);
  // Writes these bytes, then closes.
  void RouteResponse(const std::string& target, std::string rawResponse);

  // "HTTP/1.0 <status> <reason>", the extra header lines as given, "Content-Length" when asked, the body.
  static std::string Response(int status, const std::string& body, bool withContentLength = true,
                              const std::vector<std::string>& extraHeaders = {});

  // Every complete request received, in order of arrival: raw bytes, and the request targets.
  std::vector<std::string> Requests() const;
  std::vector<std::string> Paths() const;

  // Opens a latch that responders wait at (Connection::WaitOpen); it stays open.
  void Open(const std::string& latch);
  // Blocks until a responder sent this signal (Connection::Signal); false when the server stopped.
  bool WaitSignal(const std::string& name) const;
  // Whether a responder sent this signal yet, for a test that must not block (a Qt event loop).
  bool Signalled(const std::string& name) const;
  // True while the connection whose client end has this port lets time pass (Connection::LetTimePass).
  bool LetsTimePass(std::uint16_t clientPort) const;

  static const std::string& CaFile();
  static const std::string& ForeignCaFile();

 private:
  friend class Connection;
  void AcceptLoop();
  void Serve(int fd);
  void CloseDescriptor(int fd);
  bool Stopping() const;

  Options options_;
  std::unique_ptr<ssl_ctx_st, SslContextDeleter> tls_;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};  // a pipe that wakes the accept loop at shutdown
  std::uint16_t port_ = 0;

  mutable std::mutex mutex_;
  // Woken when the server stops, a latch opens or a signal is sent.
  mutable std::condition_variable stopping_;
  bool stopped_ = false;
  std::set<int> openFds_;  // closed only under mutex_, so shutdown never hits a reused number
  std::map<std::string, Responder> routes_;
  std::vector<std::string> requests_;
  std::vector<std::string> paths_;
  std::set<std::string> openLatches_;
  std::set<std::string> signals_;
  std::multiset<std::uint16_t> timePassing_;  // client ports
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A file served the way a web server serves a static file, generated as it is sent (so no size
// needs a stored file): Content-Length, an ETag and a Last-Modified when given, and "Range:
// bytes=N-" or "Range: bytes=N-M" answered with a 206 unless an If-Range names another validator
// (then the whole file, 200). Connections can be cut at chosen offsets of the file, and the file replaced between
// requests. Route it with server.Route(path, file.Responder()); the responder shares the file's
// state, so a connection still being served may outlive the object.
class ServedFile {
 public:
  // Fills `count` bytes of the file from `offset`.
  using Generator = std::function<void(std::uint64_t offset, char* out, std::size_t count)>;
  struct Version {
    std::uint64_t size = 0;
    Generator bytes;
    std::string etag;          // sent as written (quotes included); empty: no ETag
    std::string lastModified;  // empty: no Last-Modified
    bool ranges = true;        // false: every Range is ignored, as by a server without them
  };

  // How a cut ends the connection once the client has every byte before it: an orderly close, a
  // reset, or silence (the server sends nothing more until the client gives up, and time passes for
  // the client's waits: Connection::StaySilent).
  enum class Cut { kClose, kReset, kStall };

  explicit ServedFile(Version version) : state_(std::make_shared<State>()) { state_->version = std::move(version); }
  // The next connections that reach these offsets of the file are cut there, one each, in order.
  void CutAt(std::vector<std::uint64_t> offsets, Cut how = Cut::kClose);
  // Later requests get this file.
  void Replace(Version version);
  TestHttpServer::Responder Responder();
  // Body bytes sent to each connection so far, in order of arrival; a block counts once it is
  // handed to the connection, so a client that has the bytes always finds them counted.
  std::vector<std::uint64_t> BodyBytesSent() const;

  // Byte i of the pattern file `seed`: varies within and across blocks, so a misplaced block shows.
  static void Pattern(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t count);
  static std::string PatternBytes(std::uint64_t seed, std::uint64_t offset, std::size_t count);

 private:
  struct State {
    std::mutex mutex;
    Version version;
    std::vector<std::uint64_t> cuts;
    Cut how = Cut::kClose;
    std::vector<std::uint64_t> sent;
  };
  static void Serve(State& state, Connection& connection);

  std::shared_ptr<State> state_;
};

}  // namespace korvanta::test
