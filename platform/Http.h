// A pull-style HTTP client in the shape the transfer needs: open, connect, open a request, send it,
// ask for the Content-Length as text, read the body in blocks of the caller's size, close.
// Each stage is an object that releases what it holds when it goes (or on Close). A stage that
// failed is an empty object, and every call on an empty object fails, so the caller may go on
// without testing each step.
//
// Underneath is libcurl's multi interface: the network is read in large chunks into one receive
// buffer, and Read hands out the caller's blocks from it. Whenever the client waits (connecting,
// waiting for the headers, a stalled body) it calls the idle callback at least every
// HttpSettings().waitSliceMs milliseconds; the callback returns true to give up the wait.
// The connect, idle and headers time-outs are the layer's own deadlines on HttpOptions::clock;
// libcurl also enforces the connect time-out on the real clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::platform {

struct HttpOptions {
  long connectTimeoutMs = 30000;  // to establish the connection (TLS handshake included)
  long idleTimeoutMs = 60000;     // without a byte from the server, once connected
  long headersTimeoutMs = 90000;  // from sending the request to the final response's headers
  unsigned waitSliceMs = 100;     // the longest wait between two idle calls
  long maxRedirects = 10;         // HTTP redirects followed, to http and https addresses only
  std::string caFile;             // certificate authorities; empty: the system's trust store

  // Time as the layer measures its deadlines; empty: std::chrono::steady_clock::now.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Every wait for the network goes through here, with the time-out the layer computed from the
  // slice and its deadlines; `poll` blocks on the transfer's sockets for up to the time it is given
  // and tells whether any had activity. `localPort` is this end's port of the request's current
  // connection, 0 until one is made: a test serving several connections tells by it which one the
  // wait is for. Empty: poll(timeout). Tests pass a hook that moves a fake clock instead of letting
  // real time go by.
  using Poll = std::function<bool(std::chrono::milliseconds timeout)>;
  std::function<void(std::chrono::milliseconds timeout, const Poll& poll, std::uint16_t localPort)> wait;
};

// Why a request failed, as far as the layer can tell; LastError() has the details in words.
enum class HttpError {
  None,
  InvalidCall,        // a call out of order or on a closed handle, or no buffer to read into
  BadAddress,         // the host and path do not make a usable http(s) address
  Resolve,            // the host (or the proxy) name was not found
  Connect,            // the connection was refused or could not be made
  ConnectTimeout,     // no connection (TLS handshake included) within connectTimeoutMs
  Tls,                // the TLS handshake failed or the server's certificate was refused
  IdleTimeout,        // no byte from the server for idleTimeoutMs once connected
  HeadersTimeout,     // no complete final response headers within headersTimeoutMs
  TooManyRedirects,   // more than maxRedirects redirects
  ForbiddenRedirect,  // a redirect to anything but an http or https address
  Aborted,            // the idle callback gave up the wait
  BodyTooShort,       // the connection closed before the announced Content-Length
  ConnectionLost,     // the connection failed while sending or receiving (a reset, say)
  Protocol,           // the server's answer was not HTTP the layer can read
  Internal,           // out of memory, or libcurl failed in itself
};

// The enumerator's name ("IdleTimeout"), for logs.
const char* HttpErrorName(HttpError error);

// The status code of a response's status line ("HTTP/1.1 200 OK"): the run of digits after the
// first blank, at most 999; none for a line without one, which no response can be read from.
std::optional<int> StatusOfLine(std::string_view line);

// Process-wide settings, read when a request is opened. Tests shorten the time-outs.
HttpOptions& HttpSettings();

using IdleCallback = std::function<bool()>;

enum class HttpScheme { Http, Https };

class InternetHandle {
 public:
  InternetHandle() = default;
  explicit InternetHandle(std::u16string agent);
  InternetHandle(InternetHandle&&) noexcept = default;
  InternetHandle& operator=(InternetHandle&&) noexcept = default;
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle();

  bool valid() const { return static_cast<bool>(agent_); }
  void Close();

 private:
  friend class ConnectionHandle;
  std::optional<std::u16string> agent_;
};

// What a connection carries forward to its requests.
struct HttpTarget {
  std::u16string agent;
  HttpScheme scheme;
  std::u16string host;
  std::optional<std::uint16_t> port;
  std::u16string userName;
  std::u16string password;
};

class ConnectionHandle {
 public:
  ConnectionHandle() = default;
  // `host` may carry a ":port" of its own; for http the connection's port is `port` all the same,
  // for https an absent `port` means the one the host names, or 443.
  ConnectionHandle(const InternetHandle& internet, HttpScheme scheme, std::u16string host,
                   std::optional<std::uint16_t> port, std::u16string userName, std::u16string password);
  ConnectionHandle(ConnectionHandle&&) noexcept = default;
  ConnectionHandle& operator=(ConnectionHandle&&) noexcept = default;
  ConnectionHandle(const ConnectionHandle&) = delete;
  ConnectionHandle& operator=(const ConnectionHandle&) = delete;
  ~ConnectionHandle();

  bool valid() const { return static_cast<bool>(target_); }
  void Close();

 private:
  friend class RequestHandle;
  std::optional<HttpTarget> target_;
};

class HttpRequestImpl;  // each platform's request

class RequestHandle {
 public:
  RequestHandle();
  // A GET of `objectPath` in HTTP/1.0 with "Accept: */*", never served from a cache.
  // Credentials are offered only when the user name is not empty, in answer to a challenge.
  // `extraHeaders` ("Name: value" lines) follow Accept; a resumed download passes its Range here.
  RequestHandle(const ConnectionHandle& connection, std::u16string objectPath, IdleCallback idle,
                std::vector<std::string> extraHeaders = {});
  RequestHandle(RequestHandle&&) noexcept;
  RequestHandle& operator=(RequestHandle&&) noexcept;
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  ~RequestHandle();

  bool valid() const { return static_cast<bool>(impl_); }
  void Close();

  // Sends the request and returns once the final response's headers have arrived; false when the
  // attempt failed or the idle callback gave up.
  bool Send();

  // The final response's Content-Length header, as the server wrote it (surrounding blanks removed);
  // false when the response has none, no response arrived, or the value is longer than 511 characters.
  bool QueryContentLength(std::u16string& text) const;
  // The final response's status code; 0 before a response arrived.
  int Status() const;
  // The final response's first header of that name (any case), blanks around the value removed;
  // nothing when it has none.
  std::optional<std::string> Header(std::string_view name) const;

  // Delivers up to `size` bytes of the body. True with bytesRead 0 at the end of the body; false on
  // a failure (connection lost, time-out, the idle callback gave up), with bytesRead 0.
  // When the response announced a valid Content-Length, the body ends after that many bytes.
  bool Read(unsigned char* buffer, std::uint32_t size, std::uint32_t& bytesRead);
  // Read without the copy: `data` points at the bytes inside the handle's own buffer, valid until
  // the next call on the handle. For the per-block loop of a large download, where the bytes go
  // straight on to a file.
  bool ReadInPlace(std::uint32_t size, const unsigned char*& data, std::uint32_t& bytesRead);

  // Why the last call failed, for diagnostics only (never shown as a status).
  std::string LastError() const;
  // The kind of the last failure: None while nothing failed; InvalidCall on an empty handle.
  HttpError Error() const;

 private:
  std::unique_ptr<HttpRequestImpl> impl_;
};

}  // namespace korvanta::platform
