/*
 * Runs a loopback HTTP or HTTPS server for tests. An acceptor thread starts one worker per
 * connection; each worker reads the request head, records it and its target, and hands a
 * Connection to the responder routed at that exact target, or answers 404. Through the Connection,
 * responders write, wait on latches the test opens, raise signals the test waits for, reset,
 * stall, or mark the client port whose waits pass at once. One mutex guards all shared lists, and
 * one condition variable wakes every waiter on any change or at shutdown.
 */
#include "TestHttpServer.h"

#include "TestCertificates.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <stdexcept>

namespace korvanta::test {

void SslDeleter::operator()(ssl_st* ssl) const { SSL_free(ssl); }
void SslContextDeleter::operator()(ssl_ctx_st* context) const { SSL_CTX_free(context); }

namespace {

constexpr std::size_t kMaxRequest = 64 * 1024;
constexpr int kLingerMs = 2000;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("test HTTP server: " + what + ": " + std::strerror(errno));
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// The text between the first space and the next space or line end, so "GET /a?b=1 HTTP/1.0" gives
// "/a?b=1", query included; without a space, the target is empty.
std::string TargetOf(const std::string& request) {
  const std::size_t first = request.find(' ');
  if (first == std::string::npos) return {};
  const std::size_t second = request.find_first_of(" \r\n", first + 1);
  return request.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

}  // namespace

// --- Connection ---------------------------------------------------------------------------------

Connection::Connection(TestHttpServer& server, int fd) : server_(server), fd_(fd) {}

Connection::~Connection() { Close(); }

// Appends one read of at most 4096 bytes and returns true, or returns false at end of stream, on
// error, or once the connection is released. Only plain sockets retry after EINTR.
bool Connection::Receive(std::string& into) {
  if (fd_ < 0) return false;
  char chunk[4096];
  for (;;) {
    const int n = ssl_ ? SSL_read(ssl_.get(), chunk, sizeof chunk)
                       : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
    if (n > 0) {
      into.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (!ssl_ && n < 0 && errno == EINTR) continue;
    return false;
  }
}

// Loops over partial writes until everything is sent; MSG_NOSIGNAL keeps a closed peer from
// raising SIGPIPE on plain sockets. Returns false when a write fails or the connection is
// released.
bool Connection::Write(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    int n;
    if (ssl_) {
      n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
    } else {
      n = static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      if (n < 0 && errno == EINTR) continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

// Sleeps on the server's condition variable so that shutdown cuts it short; returns false when the
// server has stopped.
bool Connection::SleepMs(int milliseconds) {
  std::unique_lock lock(server_.mutex_);
  return !server_.stopping_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                     [this] { return server_.stopped_; });
}

// Polls each millisecond until SIOCOUTQ, the kernel's count of sent but unacknowledged bytes,
// reaches zero; false on release, ioctl failure or shutdown.
bool Connection::WaitDelivered() {
  for (;;) {
    if (fd_ < 0) return false;
    int unacknowledged = 0;
    if (::ioctl(fd_, SIOCOUTQ, &unacknowledged) != 0) return false;
    if (unacknowledged == 0) return true;
    if (!SleepMs(1)) return false;
  }
}

bool Connection::WaitOpen(const std::string& latch) {
  std::unique_lock lock(server_.mutex_);
  server_.stopping_.wait(lock, [&] { return server_.stopped_ || server_.openLatches_.contains(latch); });
  return !server_.stopped_;
}

void Connection::Signal(const std::string& name) {
  {
    std::lock_guard lock(server_.mutex_);
    server_.signals_.insert(name);
  }
  server_.stopping_.notify_all();
}

// The peer's port is the client's local port, which the HTTP layer passes to ServerTime's wait;
// recording it lets that client's idle waits advance the fake clock. Runs at most once per
// connection.
void Connection::LetTimePass() {
  if (fd_ < 0 || peerPort_ != 0) return;
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return;
  peerPort_ = ntohs(peer.sin_port);
  std::lock_guard lock(server_.mutex_);
  server_.timePassing_.insert(peerPort_);
}

void Connection::StaySilent() {
  // Waits for delivery first, so time starts passing only once the client holds every byte sent.
  if (!WaitDelivered()) return;
  LetTimePass();
  // Until the client closes its end, or the server stops (its shutdown of the socket wakes the poll).
  char sink[4096];
  while (!server_.Stopping()) {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    const int ready = ::poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) break;
    if ((p.revents & POLLIN) != 0 && ::recv(fd_, sink, sizeof sink, 0) <= 0) break;
  }
}

void Connection::Reset() {
  if (fd_ < 0) return;
  // A zero-time linger makes the close send a reset instead of an orderly end, discarding any
  // unsent bytes.
  const linger abort{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  Release();
}

void Connection::Close() {
  if (fd_ < 0) return;
  if (ssl_) SSL_shutdown(ssl_.get());  // sends close_notify; the peer's answer is not awaited
  ::shutdown(fd_, SHUT_WR);
  // Read until the peer closes (bounded), so that its last bytes never meet a closed socket.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
  char sink[4096];
  while (!server_.Stopping() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && ::recv(fd_, sink, sizeof sink, 0) <= 0) break;
  }
  Release();
}

void Connection::Release() {
  if (peerPort_ != 0) {
    // Before the descriptor goes, so a later connection on a reused port never counts as this one.
    std::lock_guard lock(server_.mutex_);
    server_.timePassing_.erase(server_.timePassing_.find(peerPort_));
    peerPort_ = 0;
  }
  ssl_.reset();
  // CloseDescriptor removes the descriptor from the open list under the lock before closing it, so
  // the destructor never shuts down a number that is closed or reused.
  server_.CloseDescriptor(fd_);
  fd_ = -1;
}

// --- TestHttpServer ----------------------------------------------------------------------------

TestHttpServer::TestHttpServer(Options options) : options_(options) {
  // Ignored for the whole process, because SSL_write, unlike the plain send here, is not given
  // MSG_NOSIGNAL.
  std::signal(SIGPIPE, SIG_IGN);
  if (options_.tls) {
    const TestTlsIdentity& identity = TestTls();
    tls_.reset(SSL_CTX_new(TLS_server_method()));
    if (!tls_ || SSL_CTX_use_certificate(tls_.get(), identity.serverCertificate) != 1 ||
        SSL_CTX_use_PrivateKey(tls_.get(), identity.serverKey) != 1)
      throw std::runtime_error("test HTTP server: TLS context");
  }

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) Fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;  // a free port, chosen by the system
  socklen_t length = sizeof address;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listenFd_);
    Fail("listen");
  }
  port_ = ntohs(address.sin_port);
  // The pipe's read end wakes the acceptor's poll at shutdown; the listening socket alone would
  // leave it blocked.
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    ::close(listenFd_);
    Fail("pipe");
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(mutex_);
    // Setting the flag and shutting down every open socket under one lock means a connection
    // accepted later sees stopped_ and is closed at once.
    stopped_ = true;
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);  // wakes blocked reads and writes
  }
  stopping_.notify_all();
  const char wake = 1;
  (void)!::write(wakeFds_[1], &wake, 1);
  acceptor_.join();
  // The acceptor is gone, so the list no longer grows.
  for (std::thread& worker : workers_) worker.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

bool TestHttpServer::Stopping() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::string TestHttpServer::url(const std::string& path) const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void TestHttpServer::Route(const std::string& target, Responder responder) {
  std::lock_guard lock(mutex_);
  routes_[target] = std::move(responder);
}

void TestHttpServer::RouteResponse(const std::string& target, std::string rawResponse) {
  Route(target, [raw = std::move(rawResponse)](Connection& connection) { connection.Write(raw); });
}

std::string TestHttpServer::Response(int status, const std::string& body, bool withContentLength,
                                     const std::vector<std::string>& extraHeaders) {
  std::string out = "HTTP/1.0 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const std::string& header : extraHeaders) out += header + "\r\n";
  if (withContentLength) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::vector<std::string> TestHttpServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> TestHttpServer::Paths() const {
  std::lock_guard lock(mutex_);
  return paths_;
}

void TestHttpServer::Open(const std::string& latch) {
  {
    std::lock_guard lock(mutex_);
    openLatches_.insert(latch);
  }
  stopping_.notify_all();
}

// Returns true if the signal was raised, even while stopping; returns false only when shutdown
// came first without it.
bool TestHttpServer::WaitSignal(const std::string& name) const {
  std::unique_lock lock(mutex_);
  stopping_.wait(lock, [&] { return stopped_ || signals_.contains(name); });
  return signals_.contains(name);
}

bool TestHttpServer::Signalled(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return signals_.contains(name);
}

bool TestHttpServer::LetsTimePass(std::uint16_t clientPort) const {
  std::lock_guard lock(mutex_);
  return timePassing_.contains(clientPort);
}

const std::string& TestHttpServer::CaFile() { return TestTls().caFile; }
const std::string& TestHttpServer::ForeignCaFile() { return TestTls().foreignCaFile; }

void TestHttpServer::CloseDescriptor(int fd) {
  std::lock_guard lock(mutex_);
  openFds_.erase(fd);
  ::close(fd);
}

void TestHttpServer::AcceptLoop() {
  for (;;) {
    pollfd waits[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) return;
    if (waits[1].revents != 0) return;
    if ((waits[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Checking stopped_, recording the descriptor and starting the worker under the destructor's
    // lock means the destructor either shuts this socket down or finds the loop already returned.
    std::lock_guard lock(mutex_);
    if (stopped_) {
      ::close(fd);
      return;
    }
    openFds_.insert(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TestHttpServer::Serve(int fd) {
  Connection connection(*this, fd);
  try {
    if (tls_) {
      connection.ssl_.reset(SSL_new(tls_.get()));
      if (!connection.ssl_ || SSL_set_fd(connection.ssl_.get(), fd) != 1 || SSL_accept(connection.ssl_.get()) != 1) {
        ERR_clear_error();
        connection.Reset();  // a failed handshake (such as a client refusing the certificate)
        return;
      }
    }
    std::string received;
    std::size_t headerEnd;
    while ((headerEnd = received.find("\r\n\r\n")) == std::string::npos) {
      // A client that closes, or sends more than kMaxRequest bytes, before the blank line gets no
      // answer.
      if (received.size() > kMaxRequest || !connection.Receive(received)) return;
    }
    // Only the head is kept; any body bytes already read are dropped, and the rest is never read.
    connection.request_ = received.substr(0, headerEnd + 4);

    Responder responder;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(connection.request_);
      paths_.push_back(TargetOf(connection.request_));
      const auto route = routes_.find(paths_.back());
      // The responder is copied out and called after the lock is released, so it can wait on
      // latches or signals, which take the same mutex.
      if (route != routes_.end()) responder = route->second;
    }
    if (responder)
      responder(connection);
    else
      connection.Write(Response(404, "<html><body>Not Found</body></html>"));
    connection.Close();
  } catch (...) {
    // A responder's failure shows up in the test as a missing or broken response.
    connection.Reset();
  }
}

// --- ServedFile -------------------------------------------------------------------------------

namespace {

// The value of the request's header `name` (exact case as curl sends it), or nothing.
std::optional<std::string> RequestHeader(const std::string& request, const std::string& name) {
  // The leading line break keeps the request line from matching, and it requires the exact header
  // name followed by a single space after the colon.
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = request.find(key);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + key.size();
  return request.substr(start, request.find("\r\n", start) - start);
}

}  // namespace

void ServedFile::CutAt(std::vector<std::uint64_t> offsets, Cut how) {
  std::lock_guard lock(state_->mutex);
  // Replaces the whole plan; the offsets are positions in the file body, and each is used at most
  // once.
  state_->cuts = std::move(offsets);
  state_->how = how;
}

void ServedFile::Replace(Version version) {
  std::lock_guard lock(state_->mutex);
  // Affects only requests that start afterwards; a transfer already under way keeps the version it
  // copied.
  state_->version = std::move(version);
}

TestHttpServer::Responder ServedFile::Responder() {
  return [state = state_](Connection& connection) { Serve(*state, connection); };
}

std::vector<std::uint64_t> ServedFile::BodyBytesSent() const {
  std::lock_guard lock(state_->mutex);
  return state_->sent;
}

void ServedFile::Pattern(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t at = offset + i;
    // The bytes depend only on the absolute offset, so any range can be regenerated and checked.
    // With seed 0, offset 1 gives 131 and offset 4096 gives 7; with seed 1, offset 0 gives 29.
    out[i] = static_cast<char>((at * 131 + (at >> 12) * 7 + seed * 29) & 0xFF);
  }
}

std::string ServedFile::PatternBytes(std::uint64_t seed, std::uint64_t offset, std::size_t count) {
  std::string out(count, '\0');
  Pattern(seed, offset, out.data(), count);
  return out;
}

void ServedFile::Serve(State& state, Connection& connection) {
  Version version;
  std::optional<std::uint64_t> cut;
  Cut how;
  {
    std::lock_guard lock(state.mutex);
    version = state.version;
    how = state.how;
  }
  const std::string& request = connection.Request();
  // "bytes=N-" or "bytes=N-M" (M inclusive, cut to the file's end); a first byte past the end, or
  // an If-Range that names another validator, gets the whole file.
  std::uint64_t from = 0, to = version.size;
  bool partial = false;
  // A version without range support ignores Range and always answers 200 with the whole file.
  const auto range = version.ranges ? RequestHeader(request, "Range") : std::nullopt;
  // With size 1000, "bytes=100-199" gives from 100 and to 200, so the answer is a 206 with
  // Content-Range 100-199/1000. "bytes=1000-" makes asked equal end, so the whole file is sent
  // with 200. "bytes=0-" covers everything, so partial stays false.
  if (range && range->starts_with("bytes=") && range->find('-') != std::string::npos) {
    const std::size_t dash = range->find('-');
    const std::string first = range->substr(6, dash - 6), last = range->substr(dash + 1);
    const std::uint64_t asked = first.empty() ? 0 : std::stoull(first);
    const std::uint64_t end = last.empty() ? version.size : std::min<std::uint64_t>(version.size, std::stoull(last) + 1);
    const auto ifRange = RequestHeader(request, "If-Range");
    // When an ETag is set it is the only validator compared with If-Range; otherwise Last-Modified
    // is used, compared as exact text.
    const std::string& current = !version.etag.empty() ? version.etag : version.lastModified;
    if ((!ifRange || *ifRange == current) && asked < end) {
      from = asked;
      to = end;
      partial = from > 0 || to < version.size;
    }
  }
  std::string head = partial ? "HTTP/1.0 206 Partial Content\r\n" : "HTTP/1.0 200 OK\r\n";
  if (!version.etag.empty()) head += "ETag: " + version.etag + "\r\n";
  if (!version.lastModified.empty()) head += "Last-Modified: " + version.lastModified + "\r\n";
  if (partial)
    head += "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
            std::to_string(version.size) + "\r\n";
  head += "Content-Length: " + std::to_string(to - from) + "\r\n\r\n";
  if (!connection.Write(head)) return;
  std::size_t slot;
  {
    std::lock_guard lock(state.mutex);
    slot = state.sent.size();
    state.sent.push_back(0);
    // The first cut strictly inside this response's range applies, and it and every earlier offset
    // are dropped. With cuts {100, 500} and a full request, the body stops at 100, and {500}
    // remains for a resume from 100.
    for (auto it = state.cuts.begin(); it != state.cuts.end(); ++it) {
      if (*it > from && *it < to) {
        cut = *it;
        state.cuts.erase(state.cuts.begin(), it + 1);
        break;
      }
    }
  }
  // The headers already promised bytes up to to, so a cut leaves the body short of its
  // Content-Length.
  const std::uint64_t end = cut.value_or(to);
  std::vector<char> block(256 * 1024);
  for (std::uint64_t at = from; at < end;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), end - at));
    version.bytes(at, block.data(), n);
    {
      std::lock_guard lock(state.mutex);
      // The count is raised before the write, so it includes a block whose write then fails.
      state.sent[slot] += n;
    }
    if (!connection.Write(std::string_view(block.data(), n))) return;
    at += n;
  }
  if (!cut) return;
  connection.WaitDelivered();  // the client's stack holds every byte up to the cut
  // Reset drops the connection abruptly once the bytes are delivered; Stall keeps it open and
  // silent; any other value ends in the caller's orderly Close.
  if (how == Cut::kReset) {
    connection.SleepMs(100);  // read by the client before the reset can discard them
    connection.Reset();
  } else if (how == Cut::kStall) {
    connection.StaySilent();
  }
}

}  // namespace korvanta::test
