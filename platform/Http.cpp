#include "Http.h"

#include "Assert.h"
#include "HttpRequestImpl.h"
#include "SharedLibrary.h"
#include "Text.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace korvanta::platform {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl and its chain of libraries are opened at the first request (see SharedLibrary.h).
#define KORVANTA_CURL_FUNCTIONS(X) \
  X(global_init) \
  X(easy_init) \
  X(easy_cleanup) \
  X(easy_setopt) \
  X(easy_pause) \
  X(easy_strerror) \
  X(multi_init) \
  X(multi_cleanup) \
  X(multi_add_handle) \
  X(multi_remove_handle) \
  X(multi_perform) \
  X(multi_poll) \
  X(multi_info_read) \
  X(multi_strerror) \
  X(slist_append) \
  X(slist_free_all) \
  X(url) \
  X(url_set) \
  X(url_get) \
  X(url_cleanup) \
  X(url_strerror) \
  X(free)

struct CurlFunctions {
#define KORVANTA_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
  KORVANTA_CURL_FUNCTIONS(KORVANTA_CURL_POINTER)
#undef KORVANTA_CURL_POINTER
};

SharedLibrary& CurlLibrary() {
  static SharedLibrary library(kCurlSoname);
  return library;
}

CurlFunctions& CurlTable() {
  static CurlFunctions functions;
  return functions;
}

// True once libcurl is open and initialised; a request checks it before it calls Curl().
bool CurlLoaded() {
  return CurlLibrary().Load([](SharedLibrary& library) {
    CurlFunctions& f = CurlTable();
    bool all = true;
#define KORVANTA_CURL_BIND(name) all = library.Bind(f.name, "curl_" #name) && all;
    KORVANTA_CURL_FUNCTIONS(KORVANTA_CURL_BIND)
#undef KORVANTA_CURL_BIND
    // A failure shows up as curl_easy_init returning null.
    if (all) (void)f.global_init(CURL_GLOBAL_DEFAULT);
    return all;
  });
}

const CurlFunctions& Curl() { return CurlTable(); }

// Large network reads into one buffer; the caller's small blocks are handed out of it. Each read
// of the socket costs its system call and the network stack's work for it: 512 KiB reads took a
// 256 MiB download over loopback from 1.19 to about 1.0 times curl's time, against 64 KiB ones.
constexpr long kNetworkChunk = 512 * 1024;
constexpr std::size_t kReceiveCapacity = 4 * kNetworkChunk;

struct EasyDeleter {
  void operator()(CURL* easy) const { Curl().easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { Curl().multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { Curl().slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { Curl().url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { Curl().free(text); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;
using CurlTextPtr = std::unique_ptr<char, CurlTextDeleter>;

std::string_view TrimBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool HeaderNameIs(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (AsciiUpper(static_cast<unsigned char>(line[i])) != AsciiUpper(static_cast<unsigned char>(name[i])))
      return false;
  }
  return true;
}

// Only digits, and small enough to count: anything else leaves the body running to the close.
std::optional<std::uint64_t> ParseLength(std::string_view text) { return ParseDigits(text); }

// Spaces, control characters and non-ASCII bytes are escaped so that odd paths still make a URL;
// everything else (including existing %XX escapes) goes out as written.
std::string EscapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size() + 1);
  if (path.empty() || path.front() != '/') out.push_back('/');
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// What a transfer that curl ended with `code` failed of. curl is only given the connect time-out,
// so its time-out is always that one.
HttpError ErrorOf(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return HttpError::None;
    case CURLE_URL_MALFORMAT:
      return HttpError::BadAddress;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Resolve;
    case CURLE_COULDNT_CONNECT:
      return HttpError::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::ConnectTimeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return HttpError::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpError::TooManyRedirects;
    case CURLE_UNSUPPORTED_PROTOCOL:  // the first address is always http(s): a redirect went elsewhere
      return HttpError::ForbiddenRedirect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return HttpError::ConnectionLost;
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpError::Internal;
    default:
      return HttpError::Protocol;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct CurlRequest final : HttpRequestImpl {
  CurlRequest(const HttpTarget& target, std::u16string_view objectPath, IdleCallback idleCallback,
              std::vector<std::string> extraHeaders);
  ~CurlRequest() override;

  bool Send() override;
  bool Read(const unsigned char*& out, std::uint32_t size, std::uint32_t& got) override;

  // curl's callbacks; never let an exception through.
  static size_t HeaderCallback(char* data, size_t size, size_t count, void* self) noexcept;
  static size_t WriteCallback(char* data, size_t size, size_t count, void* self) noexcept;
  static int PrereqCallback(void* self, char*, char*, int, int) noexcept;
  size_t OnHeader(std::string_view line);
  size_t OnBody(const char* data, size_t size);

  bool Configure(const HttpTarget& target, std::u16string_view objectPath);
  bool BuildUrl(const HttpTarget& target, std::u16string_view objectPath);
  bool AnsweredByCurl() const;
  void StartBody();
  std::size_t Available() const { return end - begin; }
  bool MakeRoom(std::size_t count);
  void Drive();
  void Perform();
  template <class Ready>
  bool Wait(Ready ready);
  bool Poll(std::chrono::milliseconds timeout);
  void Abandon(HttpError kind, std::string reason);
  void Resume();
  Clock::time_point Now() const { return options.clock ? options.clock() : Clock::now(); }

  HttpOptions options = HttpSettings();
  IdleCallback idle;
  std::vector<std::string> extraHeaders;
  bool hasCredentials = false;

  EasyPtr easy;
  MultiPtr multi;
  SlistPtr headers;
  std::string url;
  bool attached = false;  // the easy handle is in the multi handle
  char errorText[CURL_ERROR_SIZE] = {};
  CURLMcode pollResult = CURLM_OK;

  // Progress of the transfer.
  bool sent = false;
  bool finished = false;   // curl reported the transfer done
  bool abandoned = false;  // we stopped it (time-out, idle callback)
  CURLcode result = CURLE_OK;
  std::string callbackError;
  HttpError callbackKind = HttpError::Internal;  // what callbackError is
  bool connected = false;
  std::uint16_t localPort = 0;  // of the current connection, for the wait hook
  Clock::time_point lastActivity{};
  // While Send waits: a server that keeps sending header lines is never silent, so the headers
  // get a deadline of their own; so does the connection, until it is made.
  std::optional<Clock::time_point> headersDue;
  Clock::time_point connectDue{};

  // Whether the latest response (its headers in `response`) is one curl answers itself: a redirect
  // or a challenge. A new status line starts both afresh.
  struct Answers {
    bool location = false;
    bool authChallenge = false;
    bool proxyChallenge = false;
  } answers;
  bool finalHeaders = false;

  // The body of the final response.
  bool bodyStarted = false;
  std::optional<std::uint64_t> bodyLength;  // announced, valid length: the body ends there
  std::uint64_t bodyAccepted = 0;           // bytes taken into the buffer
  std::uint64_t bodyDelivered = 0;          // bytes handed to the caller
  std::vector<unsigned char> buffer;
  std::size_t begin = 0;
  std::size_t end = 0;
  bool paused = false;
};

CurlRequest::CurlRequest(const HttpTarget& target, std::u16string_view objectPath,
                          IdleCallback idleCallback, std::vector<std::string> extra)
    : idle(std::move(idleCallback)), extraHeaders(std::move(extra)) {
  if (!CurlLoaded()) {
    Fail(HttpError::Internal, CurlLibrary().Error());
    return;
  }
  easy.reset(Curl().easy_init());
  multi.reset(Curl().multi_init());
  if (!easy || !multi) {
    Fail(HttpError::Internal, "libcurl could not be initialised");
    return;
  }
  buffer.resize(kReceiveCapacity);
  hasCredentials = !target.userName.empty();
  if (!Configure(target, objectPath) && lastError.empty()) Fail(HttpError::Internal, "the request could not be set up");
}

CurlRequest::~CurlRequest() {
  // An easy handle must leave its multi handle before either is cleaned up.
  if (attached) Curl().multi_remove_handle(multi.get(), easy.get());
}

bool CurlRequest::BuildUrl(const HttpTarget& target, std::u16string_view objectPath) {
  const std::string host = ToUtf8(target.host);
  std::string text = target.scheme == HttpScheme::Https ? "https://" : "http://";
  text += host;
  text += EscapePath(ToUtf8(objectPath));

  UrlPtr parsed(Curl().url());
  if (!parsed) return Fail(HttpError::Internal, "out of memory");
  if (host.empty()) return Fail(HttpError::BadAddress, "no host name: " + text);
  const CURLUcode code = Curl().url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_ALLOW_SPACE);
  if (code != CURLUE_OK)
    return Fail(HttpError::BadAddress, std::string("the address cannot be used: ") + Curl().url_strerror(code));
  // The host text is a host with an optional port; credentials only ever come from the caller.
  char* user = nullptr;
  if (Curl().url_get(parsed.get(), CURLUPART_USER, &user, 0) == CURLUE_OK) {
    Curl().free(user);
    return Fail(HttpError::BadAddress, "the host name carries user information: " + host);
  }
  char* full = nullptr;
  if (Curl().url_get(parsed.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || !full)
    return Fail(HttpError::BadAddress, "the address cannot be used: " + text);
  CurlTextPtr holder(full);
  url = full;
  return true;
}

bool CurlRequest::Configure(const HttpTarget& target, std::u16string_view objectPath) {
  CURL* e = easy.get();
  Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);
  Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  Curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  // The options that keep a request safe must take: a libcurl that refused one would otherwise let a
  // redirect reach file:// or another scheme, or trust another set of authorities.
  if (Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK ||
      Curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK)
    return Fail(HttpError::Internal, "libcurl refused to limit the protocols to http and https");
  Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  Curl().easy_setopt(e, CURLOPT_MAXREDIRS, options.maxRedirects);
  Curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
  Curl().easy_setopt(e, CURLOPT_BUFFERSIZE, kNetworkChunk);
  // The component reads Content-Length itself, including values curl would reject; framing is ours.
  Curl().easy_setopt(e, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
  Curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  Curl().easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);

  const std::string agent = ToUtf8(target.agent);
  if (!agent.empty()) Curl().easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  // curl sends "Accept: */*" by default; naming it keeps the request fixed whatever the version does.
  // An empty "Proxy-Connection:" stops the one header curl would add on its own through a proxy.
  std::vector<std::string> lines{"Accept: */*", "Proxy-Connection:"};
  lines.insert(lines.end(), extraHeaders.begin(), extraHeaders.end());
  for (const std::string& header : lines) {
    curl_slist* longer = Curl().slist_append(headers.get(), header.c_str());
    if (!longer) return Fail(HttpError::Internal, "out of memory");
    if (!headers) headers.reset(longer);  // later appends extend the same list in place
  }
  Curl().easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  if (hasCredentials) {
    const std::string user = ToUtf8(target.userName);
    const std::string password = ToUtf8(target.password);
    Curl().easy_setopt(e, CURLOPT_USERNAME, user.c_str());
    Curl().easy_setopt(e, CURLOPT_PASSWORD, password.c_str());
    // Any scheme the server offers, and only once it asks: the first request goes without them.
    Curl().easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_ANY));
  }

  if (target.port && *target.port != 0) Curl().easy_setopt(e, CURLOPT_PORT, static_cast<long>(*target.port));
  if (!options.caFile.empty() && (Curl().easy_setopt(e, CURLOPT_CAINFO, options.caFile.c_str()) != CURLE_OK ||
                                   Curl().easy_setopt(e, CURLOPT_CAPATH, nullptr) != CURLE_OK))
    return Fail(HttpError::Internal, "libcurl refused the certificate authorities file " + options.caFile);

  Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlRequest::HeaderCallback);
  Curl().easy_setopt(e, CURLOPT_HEADERDATA, this);
  Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlRequest::WriteCallback);
  Curl().easy_setopt(e, CURLOPT_WRITEDATA, this);
  Curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, &CurlRequest::PrereqCallback);
  Curl().easy_setopt(e, CURLOPT_PREREQDATA, this);

  if (!BuildUrl(target, objectPath)) return false;
  Curl().easy_setopt(e, CURLOPT_URL, url.c_str());
  return true;
}

// --- callbacks --------------------------------------------------------------------------------

size_t CurlRequest::HeaderCallback(char* data, size_t size, size_t count, void* self) noexcept {
  try {
    return static_cast<CurlRequest*>(self)->OnHeader(std::string_view(data, size * count));
  } catch (...) {
    static_cast<CurlRequest*>(self)->callbackError = "out of memory while reading the headers";
    return 0;  // makes curl end the transfer with a write error
  }
}

size_t CurlRequest::WriteCallback(char* data, size_t size, size_t count, void* self) noexcept {
  try {
    return static_cast<CurlRequest*>(self)->OnBody(data, size * count);
  } catch (...) {
    static_cast<CurlRequest*>(self)->callbackError = "out of memory while reading the body";
    return 0;
  }
}

int CurlRequest::PrereqCallback(void* self, char*, char*, int, int localPort) noexcept {
  auto* impl = static_cast<CurlRequest*>(self);
  impl->connected = true;
  impl->localPort = static_cast<std::uint16_t>(localPort);
  try {
    impl->lastActivity = impl->Now();
  } catch (...) {
    return CURL_PREREQFUNC_ABORT;  // only an injected clock can throw
  }
  return CURL_PREREQFUNC_OK;
}

size_t CurlRequest::OnHeader(std::string_view line) {
  lastActivity = Now();
  if (bodyStarted) return line.size();  // trailers do not change the response
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    response = HttpResponseRecord{};
    answers = Answers{};
    finalHeaders = false;
    const std::optional<int> status = StatusOfLine(line);
    if (!status) {
      // Ends the transfer: curl takes a header callback that consumes less than the line as a failure.
      callbackKind = HttpError::Protocol;
      callbackError = "the server's status line is malformed";
      return 0;
    }
    response.status = *status;
    return line.size();
  }
  if (TrimBlanks(line).empty()) {  // end of this response's header block
    if (!AnsweredByCurl()) {
      finalHeaders = true;
      StartBody();
    }
    return line.size();
  }
  if (const std::size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0)
    response.fields.emplace_back(std::string(line.substr(0, colon)), std::string(TrimBlanks(line.substr(colon + 1))));
  if (HeaderNameIs(line, "Content-Length")) {
    if (!response.contentLength) response.contentLength = std::string(TrimBlanks(line.substr(15)));
  } else if (HeaderNameIs(line, "Location")) {
    answers.location = !TrimBlanks(line.substr(9)).empty();
  } else if (HeaderNameIs(line, "WWW-Authenticate")) {
    answers.authChallenge = true;
  } else if (HeaderNameIs(line, "Proxy-Authenticate")) {
    answers.proxyChallenge = true;
  }
  return line.size();
}

// Whether curl goes on to another request after this response (which is then not the final one).
// When the guess is wrong the body or the end of the transfer still shows the response as final.
bool CurlRequest::AnsweredByCurl() const {
  const int s = response.status;
  if (s >= 100 && s < 200) return true;
  if (s >= 300 && s < 400 && answers.location) return true;
  if (s == 401 && hasCredentials && answers.authChallenge) return true;
  if (s == 407 && answers.proxyChallenge) return true;
  return false;
}

// Fixes the body's framing from the response it belongs to.
void CurlRequest::StartBody() {
  if (bodyAccepted > 0) return;
  bodyLength.reset();
  if (response.contentLength) bodyLength = ParseLength(*response.contentLength);
}

size_t CurlRequest::OnBody(const char* data, size_t size) {
  lastActivity = Now();
  if (!bodyStarted) {
    bodyStarted = true;
    StartBody();
  }
  std::size_t take = size;
  if (bodyLength) take = static_cast<std::size_t>(std::min<std::uint64_t>(size, *bodyLength - bodyAccepted));
  if (take == 0) return size;  // past the announced length: not part of the body
  if (!MakeRoom(take)) {
    paused = true;
    return CURL_WRITEFUNC_PAUSE;  // curl keeps the chunk and offers it again after Resume
  }
  std::memcpy(buffer.data() + end, data, take);
  end += take;
  bodyAccepted += take;
  return size;
}

bool CurlRequest::MakeRoom(std::size_t count) {
  if (buffer.size() - end >= count) return true;
  if (begin > 0) {
    std::memmove(buffer.data(), buffer.data() + begin, end - begin);
    end -= begin;
    begin = 0;
    if (buffer.size() - end >= count) return true;
  }
  // A chunk larger than the whole buffer could never fit: grow once rather than stall.
  if (end == 0) {
    buffer.resize(count);
    return true;
  }
  return false;
}

// --- driving curl -----------------------------------------------------------------------------

void CurlRequest::Perform() {
  int running = 0;
  const CURLMcode code = Curl().multi_perform(multi.get(), &running);
  if (code != CURLM_OK) {
    Abandon(HttpError::Internal, Curl().multi_strerror(code));
    return;
  }
  int queued = 0;
  while (CURLMsg* message = Curl().multi_info_read(multi.get(), &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    finished = true;
    result = message->data.result;
    if (result != CURLE_OK) {
      if (!callbackError.empty())
        Fail(callbackKind, callbackError);
      else
        Fail(ErrorOf(result), errorText[0] ? errorText : Curl().easy_strerror(result));
    }
  }
}

void CurlRequest::Drive() {
  if (attached && !finished && !abandoned && !paused) Perform();
}

void CurlRequest::Abandon(HttpError kind, std::string reason) {
  abandoned = true;
  Fail(kind, std::move(reason));
  if (attached) {
    Curl().multi_remove_handle(multi.get(), easy.get());
    attached = false;
  }
}

void CurlRequest::Resume() {
  if (!paused || !attached || finished || abandoned) return;
  paused = false;
  // May deliver the held-back chunk at once, through OnBody, which may pause again.
  const CURLcode code = Curl().easy_pause(easy.get(), CURLPAUSE_CONT);
  if (code != CURLE_OK) Abandon(HttpError::Internal, Curl().easy_strerror(code));
}

// Drives the transfer until `ready()` holds or it ends (true), or until a deadline passes or the
// idle callback gives up (false, transfer abandoned). The idle callback runs at least once per
// slice; an exception from it (or from the clock or wait hook) leaves this function as it is.
// All times come from Now() and every block goes through the wait hook, so a test with a fake
// clock sees exactly the deadlines and waits computed here.
template <class Ready>
bool CurlRequest::Wait(Ready ready) {
  using std::chrono::milliseconds;
  const auto slice = milliseconds(std::max(1u, options.waitSliceMs));
  const auto idleLimit = milliseconds(std::max(1L, options.idleTimeoutMs));
  const auto waitStart = Now();
  auto lastIdle = waitStart;
  for (;;) {
    Drive();
    if (abandoned) return false;
    if (ready() || finished) return true;

    auto now = Now();
    // Time spent by the caller between two waits is not the server's silence.
    const auto silentSince = std::max(lastActivity, waitStart);
    if (!connected && now >= connectDue) {
      Abandon(HttpError::ConnectTimeout,
              "no connection within " + std::to_string(options.connectTimeoutMs) + " ms");
      return false;
    }
    if (connected && now - silentSince >= idleLimit) {
      Abandon(HttpError::IdleTimeout, "no data from the server for " + std::to_string(options.idleTimeoutMs) + " ms");
      return false;
    }
    if (headersDue && now >= *headersDue) {
      Abandon(HttpError::HeadersTimeout,
              "no complete response headers within " + std::to_string(options.headersTimeoutMs) + " ms");
      return false;
    }
    Clock::duration timeout = slice - (now - lastIdle);
    if (connected)
      timeout = std::min<Clock::duration>(timeout, idleLimit - (now - silentSince));
    else
      timeout = std::min<Clock::duration>(timeout, connectDue - now);
    if (headersDue) timeout = std::min<Clock::duration>(timeout, *headersDue - now);
    const milliseconds timeoutMs = std::max(milliseconds(0), std::chrono::ceil<milliseconds>(timeout));
    pollResult = CURLM_OK;
    if (options.wait)
      options.wait(timeoutMs, [this](milliseconds t) { return Poll(t); }, localPort);
    else
      Poll(timeoutMs);
    if (pollResult != CURLM_OK) {
      Abandon(HttpError::Internal, Curl().multi_strerror(pollResult));
      return false;
    }
    now = Now();
    if (now - lastIdle >= slice) {
      lastIdle = now;
      if (idle && idle()) {
        Abandon(HttpError::Aborted, "the wait was given up");
        return false;
      }
    }
  }
}

// Blocks until the transfer's sockets have activity or `timeout` passed; true on activity.
bool CurlRequest::Poll(std::chrono::milliseconds timeout) {
  const auto limit = std::min<std::chrono::milliseconds::rep>(timeout.count(), std::numeric_limits<int>::max());
  int active = 0;
  const CURLMcode code =
      Curl().multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, limit)), &active);
  if (code != CURLM_OK) {
    pollResult = code;
    return false;
  }
  return active > 0;
}

bool CurlRequest::Send() {
  if (sent) return Fail(HttpError::InvalidCall, "the request was already sent");
  sent = true;
  if (url.empty()) return false;  // the address could not be built; lastError tells why
  if (Curl().multi_add_handle(multi.get(), easy.get()) != CURLM_OK)
    return Fail(HttpError::Internal, "the request could not be started");
  attached = true;
  const auto start = Now();
  connectDue = start + std::chrono::milliseconds(std::max(1L, options.connectTimeoutMs));
  headersDue = start + std::chrono::milliseconds(std::max(1L, options.headersTimeoutMs));
  const bool waited = Wait([this] { return finalHeaders || bodyStarted; });
  headersDue.reset();
  if (!waited) return false;
  // A transfer that ended cleanly did get its final response, even when the guess above missed it.
  responded = finalHeaders || bodyStarted || (finished && result == CURLE_OK);
  if (responded) StartBody();
  return responded;
}

bool CurlRequest::Read(const unsigned char*& out, std::uint32_t size, std::uint32_t& got) {
  got = 0;
  out = nullptr;
  // After a failed Send its reason stays the last error: it is the one worth reporting.
  if (!responded) return sent ? false : Fail(HttpError::InvalidCall, "the request was not sent");
  if (abandoned) return false;
  if (size == 0) return true;
  for (;;) {
    if (bodyLength && bodyDelivered == *bodyLength) return true;
    // Top up from the network without waiting when the caller's block cannot be filled yet.
    if (Available() < size) {
      Resume();
      Drive();
      if (abandoned) return false;
    }
    if (Available() > 0) {
      const std::size_t n = std::min<std::size_t>(size, Available());
      out = buffer.data() + begin;
      // The bytes stay where they are until the next call: the buffer is refilled only then.
      begin += n;
      KORVANTA_ASSERT(begin <= end && end <= buffer.size());
      bodyDelivered += n;
      got = static_cast<std::uint32_t>(n);
      return true;
    }
    if (finished) {
      if (result != CURLE_OK) return false;
      if (bodyLength && bodyDelivered < *bodyLength)
        return Fail(HttpError::BodyTooShort, "the connection closed after " + std::to_string(bodyDelivered) + " of " +
                    std::to_string(*bodyLength) + " bytes");
      return true;
    }
    if (!Wait([this] { return Available() > 0; })) return false;
  }
}

// ---------------------------------------------------------------------------------------------

RequestHandle::RequestHandle(const ConnectionHandle& connection, std::u16string objectPath, IdleCallback idle,
                             std::vector<std::string> extraHeaders) {
  if (!connection.valid()) return;
  // Kept when libcurl could not be loaded or initialised: Send then fails with the reason.
  impl_ = std::make_unique<CurlRequest>(*connection.target_, objectPath, std::move(idle), std::move(extraHeaders));
}

}  // namespace korvanta::platform
