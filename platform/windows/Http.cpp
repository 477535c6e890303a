// The pull-style HTTP client on WinHTTP. Each blocking WinHTTP call (send and wait for the headers,
// one large read) runs on a worker thread while the caller waits in slices, calling the idle
// callback between them, so the window stays responsive as on POSIX. The connect, idle and headers
// deadlines are the layer's own on HttpOptions::clock; WinHTTP's own time-outs are set to the same
// values so that an abandoned call ends by itself. Proxy: the user's settings (Internet Options).
// HTTPS: SChannel with the system's certificate store.
#include "Http.h"

#include "HttpRequestImpl.h"
#include "Text.h"
#include "WidePath.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

namespace korvanta::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Size of each WinHttpReadData request. Read hands the caller's smaller blocks out of one such
// chunk before it starts another read.
constexpr DWORD kNetworkChunk = 512 * 1024;

// Deleter for UniqueInternet, which closes a WinHTTP handle when it is reset or destroyed.
// unique_ptr never calls it for a null handle.
struct InternetCloser {
  void operator()(HINTERNET handle) const noexcept { WinHttpCloseHandle(handle); }
};
using UniqueInternet = std::unique_ptr<void, InternetCloser>;

// Strips spaces, tabs, CR and LF from both ends, so " 42\r" becomes "42". Text made only of blanks
// becomes an empty view.
std::string_view TrimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Accepts plain decimal digits only: no sign, no blanks, no empty text. Before each step it checks
// value <= (max - digit) / 10. So "18446744073709551615" parses, while "18446744073709551616"
// fails at its last digit, because 1844674407370955161 > 1844674407370955160.
std::optional<std::uint64_t> ParseLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Spaces, control characters and non-ASCII bytes are escaped, as on POSIX; the rest goes out as
// written (WinHTTP's own escaping is turned off).
std::wstring EscapePath(std::string_view path) {
  // Two hex digits are written per escaped byte. A path without a leading slash gets one, so "x y"
  // becomes "/x%20y", and the UTF-8 bytes C3 A9 become "%C3%A9".
  static const wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring out;
  if (path.empty() || path.front() != '/') out.push_back(L'/');
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // This range covers space, control bytes, DEL and every byte of a multi-byte UTF-8 sequence.
    // Every other byte, '%' included, passes unchanged.
    if (c <= 0x20 || c >= 0x7F) {
      out.push_back(L'%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

// Maps a WinHTTP error code to the layer's HttpError. `connected` only splits a time-out into
// connect or idle. Any code not listed becomes Protocol.
HttpError ErrorOf(DWORD code, bool connected) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return HttpError::Resolve;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return HttpError::Connect;
    case ERROR_WINHTTP_TIMEOUT:
      return connected ? HttpError::IdleTimeout : HttpError::ConnectTimeout;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return HttpError::Tls;
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return HttpError::TooManyRedirects;
    case ERROR_WINHTTP_INVALID_URL:
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return HttpError::BadAddress;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return HttpError::ConnectionLost;
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return HttpError::Aborted;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_WINHTTP_INTERNAL_ERROR:
      return HttpError::Internal;
    default:
      return HttpError::Protocol;
  }
}

// The user's proxy for `url`, from Internet Options: a fixed proxy with its bypass list, or the
// automatic configuration (detection or a script); nothing means a direct connection.
struct ProxyChoice {
  // Stays a direct connection when the user's settings cannot be read or name no proxy.
  DWORD access = WINHTTP_ACCESS_TYPE_NO_PROXY;
  std::wstring proxy, bypass;
};
// Tries automatic configuration first. If that is off or its lookup fails, it falls back to the
// fixed proxy. Otherwise the connection is direct.
ProxyChoice UserProxy(const std::wstring& url) {
  ProxyChoice choice;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return choice;
  // The configuration's strings are allocated for the caller. Each one is copied, then freed with
  // GlobalFree; null becomes an empty string.
  const auto take = [](LPWSTR text) {
    std::wstring value = text ? text : L"";
    if (text) GlobalFree(text);
    return value;
  };
  const std::wstring fixed = take(config.lpszProxy), bypass = take(config.lpszProxyBypass),
                     script = take(config.lpszAutoConfigUrl);
  // When a script address is set, it is used instead of detection even if detection is also on.
  if (config.fAutoDetect || !script.empty()) {
    // A separate session, closed on return, used only for the proxy lookup.
    const UniqueInternet session(WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0));
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = script.empty() ? WINHTTP_AUTOPROXY_AUTO_DETECT : WINHTTP_AUTOPROXY_CONFIG_URL;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    options.lpszAutoConfigUrl = script.empty() ? nullptr : script.c_str();
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (session && WinHttpGetProxyForUrl(session.get(), url.c_str(), &options, &info)) {
      // Any access type other than a named proxy is treated as a direct connection.
      choice.access = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? WINHTTP_ACCESS_TYPE_NAMED_PROXY
                                                                           : WINHTTP_ACCESS_TYPE_NO_PROXY;
      choice.proxy = take(info.lpszProxy);
      choice.bypass = take(info.lpszProxyBypass);
      return choice;
    }
  }
  if (!fixed.empty()) {
    choice.access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    choice.proxy = fixed;
    choice.bypass = bypass;
  }
  return choice;
}

// One blocking WinHTTP call on a worker thread. The state is shared with the thread, so a call the
// caller gave up on may finish (or fail on its closed handle) after the request has gone.
struct Worker {
  // Guards `done` and the resetting of the handles. A worker thread takes the request handle under
  // it, so a reset cannot race that read.
  std::mutex mutex;
  std::condition_variable cv;
  // True while no call is running. Start clears it, and the worker thread sets it again when its
  // call returns.
  bool done = true;
  bool ok = false;
  DWORD error = 0;
  DWORD got = 0;
  // Filled by the worker thread during a body read. The caller reads it only after Wait has seen
  // `done`.
  std::vector<unsigned char> chunk;
  UniqueInternet session, connection, request;
};

}  // namespace

// Runs one GET as a pull-style request. Send blocks in Wait until the headers arrive, then each
// Read refills `buffer` from one worker read at a time.
struct WinHttpRequest final : HttpRequestImpl {
  WinHttpRequest(const HttpTarget& target, std::u16string_view objectPath, IdleCallback idleCallback,
                 std::vector<std::string> extraHeaders);
  ~WinHttpRequest() override;

  bool Send() override;
  bool Read(const unsigned char*& out, std::uint32_t size, std::uint32_t& got) override;
  // Every deadline in Send, Read and Wait is measured on this clock: options.clock when set,
  // steady_clock otherwise.
  Clock::time_point Now() const { return options.clock ? options.clock() : Clock::now(); }
  void Start(std::function<void(Worker&)> call);
  bool Wait(Clock::time_point due, HttpError dueError, const char* what);
  void Abandon(HttpError kind, std::string reason);
  bool ReadHeaders();

  // Taken once at construction, so later changes to the settings do not affect a request already
  // built.
  HttpOptions options = HttpSettings();
  IdleCallback idle;
  std::vector<std::string> extraHeaders;
  // Shared with each detached thread, so the handles and results outlive this object if a call is
  // still running.
  std::shared_ptr<Worker> worker = std::make_shared<Worker>();
  bool hasCredentials = false;
  std::wstring userName, password;
  // `abandoned` stops any further Read after a time-out or a given-up wait. `finished` records
  // that a read returned zero bytes.
  bool sent = false, abandoned = false, finished = false;

  // Set only when Content-Length parses. Without it, the body runs until the server ends it.
  std::optional<std::uint64_t> bodyLength;
  std::uint64_t delivered = 0;
  std::vector<unsigned char> buffer;  // bytes received and not yet handed out
  // Index of the first byte of `buffer` not yet handed out.
  std::size_t begin = 0;
};

// Each setup failure calls Fail and returns early. The request handle then stays null, which Send
// reports as a failure.
WinHttpRequest::WinHttpRequest(const HttpTarget& target, std::u16string_view objectPath,
                          IdleCallback idleCallback, std::vector<std::string> extra)
    : idle(std::move(idleCallback)), extraHeaders(std::move(extra)) {
  if (!options.caFile.empty()) {
    Fail(HttpError::Internal, "a certificate authorities file is not used on Windows: the system store decides");
    return;
  }
  std::u16string host = target.host;
  if (host.empty()) {
    Fail(HttpError::BadAddress, "no host name");
    return;
  }
  // A ":port" of the host text's own, unless the connection names the port.
  INTERNET_PORT port = target.scheme == HttpScheme::Https ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  // If a ']' follows the last colon, that colon is inside an IPv6 literal and no port is split
  // off. "example.org:8080" gives port 8080, and "[::1]:8443" gives host "[::1]" with port 8443.
  const std::size_t colon = host.rfind(u':');
  if (colon != std::u16string::npos && host.find(u']', colon) == std::u16string::npos) {
    const std::optional<std::int32_t> named = ParseInt32(host.substr(colon + 1));
    // Besides parsing to 0..65535, the port text must not be empty and must not start with a space
    // or a sign.
    if (!named || *named < 0 || *named > 65535 || colon + 1 == host.size() || host[colon + 1] == u' ' ||
        host[colon + 1] == u'+' || host[colon + 1] == u'-') {
      Fail(HttpError::BadAddress, "the host's port is not a number: " + ToUtf8(host));
      return;
    }
    port = static_cast<INTERNET_PORT>(*named);
    host.resize(colon);
  }
  // These characters would turn part of the host into userinfo, a path, a query or a fragment in
  // the URL.
  if (host.find_first_of(u"@/?# ") != std::u16string::npos) {
    Fail(HttpError::BadAddress, "the host name cannot be used: " + ToUtf8(host));
    return;
  }
  // A non-zero port on the target overrides both the scheme's default and a port in the host text.
  if (target.port && *target.port != 0) port = *target.port;
  // Credentials count only when a user name is given; the password may be empty.
  hasCredentials = !target.userName.empty();
  userName = windows::Wide(target.userName);
  password = windows::Wide(target.password);

  const std::wstring wideHost = windows::Wide(host);
  const std::wstring path = EscapePath(ToUtf8(objectPath));
  const std::wstring url = std::wstring(target.scheme == HttpScheme::Https ? L"https://" : L"http://") + wideHost +
                           L":" + std::to_wstring(port) + path;
  const ProxyChoice proxy = UserProxy(url);
  const std::wstring agent = windows::Wide(target.agent);
  Worker& w = *worker;
  // The proxy string is passed only for a named proxy, and the bypass list only when it is not
  // empty.
  w.session.reset(WinHttpOpen(agent.c_str(), proxy.access,
                              proxy.access == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? proxy.proxy.c_str() : nullptr,
                              proxy.access == WINHTTP_ACCESS_TYPE_NAMED_PROXY && !proxy.bypass.empty()
                                  ? proxy.bypass.c_str()
                                  : nullptr,
                              0));
  if (!w.session) {
    Fail(HttpError::Internal, "WinHTTP could not be opened (" + std::to_string(GetLastError()) + ")");
    return;
  }
  // WinHttpSetTimeouts takes int values. Non-positive settings become 1 ms and huge ones become
  // INT_MAX.
  const auto limit = [](long ms) { return static_cast<int>(std::clamp<long>(ms, 1, std::numeric_limits<int>::max())); };
  // Name resolution and connecting get the connect time-out; sending and receiving get the idle
  // time-out.
  WinHttpSetTimeouts(w.session.get(), limit(options.connectTimeoutMs), limit(options.connectTimeoutMs),
                     limit(options.idleTimeoutMs), limit(options.idleTimeoutMs));
  // A negative redirect limit becomes 0.
  DWORD redirects = static_cast<DWORD>(std::max(0L, options.maxRedirects));
  WinHttpSetOption(w.session.get(), WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &redirects, sizeof redirects);
  // http and https redirect to each other, as on POSIX; no other scheme is ever followed.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
  WinHttpSetOption(w.session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);

  // Failures here are mapped as not yet connected, so a time-out reads as ConnectTimeout.
  w.connection.reset(WinHttpConnect(w.session.get(), wideHost.c_str(), port, 0));
  if (!w.connection) {
    Fail(ErrorOf(GetLastError(), false), "WinHTTP refused the host " + ToUtf8(host));
    return;
  }
  // WinHTTP expects a null-terminated list of accept types.
  LPCWSTR accept[] = {L"*/*", nullptr};
  // The path goes out exactly as EscapePath produced it.
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (target.scheme == HttpScheme::Https) flags |= WINHTTP_FLAG_SECURE;
  // A GET sent as HTTP/1.0. The handle is owned by the worker, so Abandon and the destructor can
  // close it.
  w.request.reset(WinHttpOpenRequest(w.connection.get(), L"GET", path.c_str(), L"HTTP/1.0", WINHTTP_NO_REFERER,
                                     accept, flags));
  if (!w.request) {
    Fail(ErrorOf(GetLastError(), false), "WinHTTP could not open the request for " + ToUtf8(objectPath));
    return;
  }
  // Each request on a connection of its own, as on POSIX.
  DWORD noReuse = WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(w.request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &noReuse, sizeof noReuse);
  // Headers are added in order, and the first one WinHTTP refuses fails the whole setup.
  for (const std::string& line : extraHeaders) {
    const std::wstring header = windows::Wide(FromUtf8(line));
    if (!WinHttpAddRequestHeaders(w.request.get(), header.c_str(), static_cast<DWORD>(header.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD)) {
      Fail(HttpError::Internal, "WinHTTP refused the header " + line);
      return;
    }
  }
}

// Handles are closed under the worker's lock, request first and session last, the reverse of the
// order they were opened.
WinHttpRequest::~WinHttpRequest() {
  // A call still running ends on its closed handle; the worker's state outlives this object.
  std::lock_guard lock(worker->mutex);
  worker->request.reset();
  worker->connection.reset();
  worker->session.reset();
}

// The thread holds its own shared_ptr to the worker and is never joined. Completion is signalled
// only through `done` and the condition variable.
void WinHttpRequest::Start(std::function<void(Worker&)> call) {
  worker->done = false;
  std::thread([w = worker, call = std::move(call)] {
    call(*w);
    std::lock_guard lock(w->mutex);
    w->done = true;
    w->cv.notify_all();
  }).detach();
}

// Setting `abandoned` first makes any later Read return false without starting another call.
void WinHttpRequest::Abandon(HttpError kind, std::string reason) {
  abandoned = true;
  Fail(kind, std::move(reason));
  // Closing the request makes the blocked call return; the worker then finds it gone.
  std::lock_guard lock(worker->mutex);
  worker->request.reset();
}

// Waits for the worker's call in slices, calling the idle callback between them, until it is done
// (true), `due` passes or the idle callback gives up (false, the request abandoned).
bool WinHttpRequest::Wait(Clock::time_point due, HttpError dueError, const char* what) {
  using std::chrono::milliseconds;
  // A slice is at least 1 ms, so a zero setting cannot spin.
  const auto slice = milliseconds(std::max(1u, options.waitSliceMs));
  auto lastIdle = Now();
  for (;;) {
    {
      std::lock_guard lock(worker->mutex);
      // `done` is checked before the deadline, so a call that finished just as time ran out still
      // counts as done.
      if (worker->done) return true;
    }
    auto now = Now();
    if (now >= due) {
      Abandon(dueError, what);
      return false;
    }
    // Waits for what is left of the current slice, capped by the deadline. With a 100 ms slice, 30
    // ms since the last idle call and 500 ms to the deadline, it waits 70 ms.
    Clock::duration timeout = std::min<Clock::duration>(slice - (now - lastIdle), due - now);
    const milliseconds timeoutMs = std::max(milliseconds(0), std::chrono::ceil<milliseconds>(timeout));
    // Returns true once the worker's call is done.
    const auto poll = [this](milliseconds t) {
      std::unique_lock lock(worker->mutex);
      return worker->cv.wait_for(lock, t, [this] { return worker->done; });
    };
    // WinHTTP's connection is not at hand from this thread: the hook is told no local port (0).
    if (options.wait)
      options.wait(timeoutMs, poll, 0);
    else
      poll(timeoutMs);
    now = Now();
    // The idle callback runs at most once per slice. A true result gives up the request.
    if (now - lastIdle >= slice) {
      lastIdle = now;
      if (idle && idle()) {
        Abandon(HttpError::Aborted, "the wait was given up");
        return false;
      }
    }
  }
}

// Fills response.status and response.fields from WinHTTP's stored headers, then checks any
// redirect that was not followed.
bool WinHttpRequest::ReadHeaders() {
  HINTERNET request = worker->request.get();
  DWORD code = 0, size = sizeof code;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &code, &size, WINHTTP_NO_HEADER_INDEX))
    return Fail(HttpError::Protocol, "the response has no status code");
  response.status = static_cast<int>(code);
  // The first query with no buffer only reports the needed size in bytes. One extra wide character
  // is allowed for the terminator.
  size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return Fail(HttpError::Protocol, "the response's headers cannot be read");
  // Trimmed to the byte count returned by the successful query.
  raw.resize(size / sizeof(wchar_t));
  // Header bytes arrive widened one per character; narrowed back they are the server's text.
  std::string text;
  text.reserve(raw.size());
  for (wchar_t c : raw) text.push_back(static_cast<char>(c));
  // Each pass takes the line after a CRLF. The loop ends at the final blank line or the end of the
  // text.
  std::size_t at = text.find("\r\n");  // past the status line
  while (at != std::string::npos && at + 2 < text.size()) {
    const std::size_t next = text.find("\r\n", at + 2);
    const std::string_view line = std::string_view(text).substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    // Lines with no colon, or starting with one, are skipped. "Content-Length:  42" gives the name
    // "Content-Length" and the value "42".
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      auto& [name, value] = response.fields.emplace_back(std::string(line.substr(0, colon)),
                                                         std::string(TrimBlanks(line.substr(colon + 1))));
      // Only the first Content-Length field is used.
      if (!response.contentLength && EqualsIgnoreAsciiCase(name, "Content-Length")) response.contentLength = value;
    }
    at = next;
  }
  // A Content-Length that does not parse leaves bodyLength empty, so the body is read until the
  // server ends it.
  if (response.contentLength) bodyLength = ParseLength(*response.contentLength);
  // A redirect that was not followed: WinHTTP follows http and https only.
  if (response.status >= 300 && response.status < 400) {
    for (const auto& [name, value] : response.fields) {
      if (!EqualsIgnoreAsciiCase(name, "Location") || value.empty()) continue;
      // A relative Location (no "://") is allowed through; only absolute addresses with another
      // scheme fail.
      const std::u16string location = FromUtf8(value);
      if (value.find("://") != std::string::npos && !StartsWithIgnoreAsciiCase(location, u"http://") &&
          !StartsWithIgnoreAsciiCase(location, u"https://"))
        return Fail(HttpError::ForbiddenRedirect, "a redirect to " + value + " is not followed");
    }
  }
  return true;
}

bool WinHttpRequest::Send() {
  // `sent` is set before any failure, so a second Send is always an InvalidCall.
  if (sent) return Fail(HttpError::InvalidCall, "the request was already sent");
  sent = true;
  if (!worker->request) return false;  // the request could not be set up; lastError tells why
  // Copies of the credentials go into the thread, so it never reads this object, which may be gone
  // before the call ends.
  const bool credentials = hasCredentials;
  const std::wstring user = userName, pass = password;
  Start([credentials, user, pass](Worker& w) {
    // The handle is taken under the lock, but the calls run unlocked. That way Abandon or the
    // destructor can close the handle and end them.
    std::unique_lock lock(w.mutex);
    HINTERNET request = w.request.get();
    lock.unlock();
    w.ok = WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
           WinHttpReceiveResponse(request, nullptr);
    // Credentials go out only in answer to the server's challenge, once.
    DWORD code = 0, size = sizeof code;
    // A retry happens only on 401 with credentials present. The first scheme the server offers is
    // chosen, in the order Negotiate, NTLM, Digest, Basic.
    if (w.ok && credentials &&
        WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX) &&
        code == HTTP_STATUS_DENIED) {
      DWORD schemes = 0, first = 0, target = 0;
      if (WinHttpQueryAuthSchemes(request, &schemes, &first, &target)) {
        const DWORD preferred[] = {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_DIGEST,
                                   WINHTTP_AUTH_SCHEME_BASIC};
        for (DWORD scheme : preferred) {
          if (!(schemes & scheme)) continue;
          if (WinHttpSetCredentials(request, target, scheme, user.c_str(), pass.c_str(), nullptr))
            w.ok = WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
                   WinHttpReceiveResponse(request, nullptr);
          // Only the first offered scheme is tried. If setting its credentials fails, `ok` stays
          // true and the 401 response reaches the caller.
          break;
        }
      }
    }
    // Read on the worker thread, because GetLastError holds a value per thread.
    w.error = w.ok ? 0 : GetLastError();
  });
  const auto start = Now();
  // One deadline covers the whole exchange, including a retry with credentials.
  const auto due = start + std::chrono::milliseconds(std::max(1L, options.headersTimeoutMs));
  if (!Wait(due, HttpError::HeadersTimeout,
            ("no complete response headers within " + std::to_string(options.headersTimeoutMs) + " ms").c_str()))
    return false;
  // Mapped as not connected, so a WinHTTP time-out here reads as ConnectTimeout.
  if (!worker->ok) return Fail(ErrorOf(worker->error, false), "the request failed (WinHTTP error " +
                                                                  std::to_string(worker->error) + ")");
  if (!ReadHeaders()) return false;
  responded = true;
  return true;
}

// Returns true with got 0 at the end of the body. `out` points into `buffer` and stays valid until
// the next Read.
bool WinHttpRequest::Read(const unsigned char*& out, std::uint32_t size, std::uint32_t& got) {
  got = 0;
  out = nullptr;
  // If Send failed, its error stands and Read only returns false.
  if (!responded) return sent ? false : Fail(HttpError::InvalidCall, "the request was not sent");
  if (abandoned) return false;
  if (size == 0) return true;
  // Once Content-Length bytes are delivered, nothing more is read from the server.
  if (bodyLength && delivered == *bodyLength) return true;
  if (begin == buffer.size() && !finished) {
    // One large read into the worker's chunk; the caller's blocks are handed out of it.
    Start([](Worker& w) {
      // The chunk is sized and filled on the worker thread; the caller touches it only after Wait.
      w.chunk.resize(kNetworkChunk);
      w.got = 0;
      std::unique_lock lock(w.mutex);
      HINTERNET request = w.request.get();
      lock.unlock();
      // A handle already closed makes the read fail rather than call WinHTTP with null.
      w.ok = request && WinHttpReadData(request, w.chunk.data(), kNetworkChunk, &w.got);
      w.error = w.ok ? 0 : GetLastError();
    });
    // The idle deadline starts afresh for each network read.
    const auto due = Now() + std::chrono::milliseconds(std::max(1L, options.idleTimeoutMs));
    if (!Wait(due, HttpError::IdleTimeout,
              ("no data from the server for " + std::to_string(options.idleTimeoutMs) + " ms").c_str()))
      return false;
    if (!worker->ok)
      return Fail(ErrorOf(worker->error, true), "the body could not be read (WinHTTP error " +
                                                    std::to_string(worker->error) + ")");
    buffer.assign(worker->chunk.begin(), worker->chunk.begin() + worker->got);
    begin = 0;
    // Zero bytes from WinHttpReadData means the server ended the body.
    if (worker->got == 0) finished = true;
  }
  // The buffer is still empty after a read, so the body is over. With Content-Length 1000 and 600
  // bytes delivered, this fails as BodyTooShort.
  if (begin == buffer.size()) {
    if (bodyLength && delivered < *bodyLength)
      return Fail(HttpError::BodyTooShort, "the connection closed after " + std::to_string(delivered) + " of " +
                                               std::to_string(*bodyLength) + " bytes");
    return true;
  }
  // The count is the smallest of the caller's size, the bytes left in the buffer and the bytes
  // left of the body. Asking 4096 with 1808 buffered and 500 of the body left gives 500. Bytes
  // past Content-Length are never handed out.
  std::size_t n = std::min<std::size_t>(size, buffer.size() - begin);
  if (bodyLength) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *bodyLength - delivered));
  out = buffer.data() + begin;
  begin += n;
  delivered += n;
  got = static_cast<std::uint32_t>(n);
  return true;
}

// ---------------------------------------------------------------------------------------------

RequestHandle::RequestHandle(const ConnectionHandle& connection, std::u16string objectPath, IdleCallback idle,
                             std::vector<std::string> extraHeaders) {
  // An invalid connection leaves impl_ null and builds no request.
  if (!connection.valid()) return;
  // Setup errors from the constructor are recorded through Fail and show up when Send is called.
  impl_ = std::make_unique<WinHttpRequest>(*connection.target_, objectPath, std::move(idle), std::move(extraHeaders));
}

}  // namespace korvanta::platform
