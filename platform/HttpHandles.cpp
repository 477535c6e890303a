// What every platform's HTTP layer shares: the failure names, the settings, the root and
// connection stages, which only carry their settings forward (nothing goes out before Send), and
// the request handle over the platform's request.
#include "Http.h"

#include "HttpRequestImpl.h"
#include "Text.h"

#include <algorithm>
#include <cstring>

namespace korvanta::platform {

// Gets the code from the digits right after the first blank, with 999 as the limit given to
// ParseDigits. For "HTTP/1.1 200 OK" the blank is at 8, rest is "200 OK" and the run is "200",
// giving 200. A line with no blank, or a blank followed by no digit, gives none.
std::optional<int> StatusOfLine(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(space + 1);
  // When rest is all digits, as in "HTTP/1.0 204", find_first_not_of gives npos; the min with
  // rest.size() then takes the whole of rest.
  const std::string_view digits = rest.substr(0, std::min(rest.find_first_not_of("0123456789"), rest.size()));
  const std::optional<std::uint64_t> code = ParseDigits(digits, 999);
  if (!code) return std::nullopt;
  return static_cast<int>(*code);
}

const char* HttpErrorName(HttpError error) {
  switch (error) {
    case HttpError::None: return "None";
    case HttpError::InvalidCall: return "InvalidCall";
    case HttpError::BadAddress: return "BadAddress";
    case HttpError::Resolve: return "Resolve";
    case HttpError::Connect: return "Connect";
    case HttpError::ConnectTimeout: return "ConnectTimeout";
    case HttpError::Tls: return "Tls";
    case HttpError::IdleTimeout: return "IdleTimeout";
    case HttpError::HeadersTimeout: return "HeadersTimeout";
    case HttpError::TooManyRedirects: return "TooManyRedirects";
    case HttpError::ForbiddenRedirect: return "ForbiddenRedirect";
    case HttpError::Aborted: return "Aborted";
    case HttpError::BodyTooShort: return "BodyTooShort";
    case HttpError::ConnectionLost: return "ConnectionLost";
    case HttpError::Protocol: return "Protocol";
    case HttpError::Internal: return "Internal";
  }
  // Reached only for a value that names no enumerator, such as an integer cast to HttpError.
  return "Unknown";
}

HttpOptions& HttpSettings() {
  // A function-local static, made on the first call and shared by every caller. A change to it
  // affects only requests opened after it.
  static HttpOptions options;
  return options;
}

// ---------------------------------------------------------------------------------------------
// The root and connection stages only carry their settings forward; nothing goes out before Send.

InternetHandle::InternetHandle(std::u16string agent) : agent_(std::move(agent)) {}
InternetHandle::~InternetHandle() = default;
// Connections made before Close keep their own copy of the agent in their HttpTarget, so only
// connections made later come out empty.
void InternetHandle::Close() { agent_.reset(); }

ConnectionHandle::ConnectionHandle(const InternetHandle& internet, HttpScheme scheme, std::u16string host,
                                   std::optional<std::uint16_t> port, std::u16string userName,
                                   std::u16string password) {
  // An empty root leaves target_ unset, so this connection is empty too and the failure carries on
  // to every later stage.
  if (!internet.valid()) return;
  target_ = HttpTarget{*internet.agent_, scheme, std::move(host), port, std::move(userName), std::move(password)};
}
ConnectionHandle::~ConnectionHandle() = default;
void ConnectionHandle::Close() { target_.reset(); }

// ---------------------------------------------------------------------------------------------
// The request handle; each platform constructs its own request.

namespace {

// The header value must fit a 1024-byte UTF-16 buffer with its terminating zero.
constexpr std::size_t kMaxHeaderValue = 511;

}  // namespace

RequestHandle::RequestHandle() = default;
RequestHandle::RequestHandle(RequestHandle&&) noexcept = default;
RequestHandle& RequestHandle::operator=(RequestHandle&&) noexcept = default;
RequestHandle::~RequestHandle() = default;

void RequestHandle::Close() { impl_.reset(); }

// On an empty handle this fails without a platform call, and Error() then reports InvalidCall.
bool RequestHandle::Send() { return impl_ && impl_->Send(); }

bool RequestHandle::QueryContentLength(std::u16string& text) const {
  // Needs both a final response and a Content-Length in it; a response without the header gives
  // false, not an empty text.
  if (!impl_ || !impl_->responded || !impl_->response.contentLength) return false;
  const std::string& value = *impl_->response.contentLength;
  // The limit keeps the value within a 1024-byte UTF-16 buffer with its terminating zero.
  if (value.size() > kMaxHeaderValue) return false;
  text = DecodeAnsi(value);
  return true;
}

int RequestHandle::Status() const { return impl_ && impl_->responded ? impl_->response.status : 0; }

std::optional<std::string> RequestHandle::Header(std::string_view name) const {
  if (!impl_ || !impl_->responded) return std::nullopt;
  // Fields keep the server's order, so a repeated header yields its first occurrence.
  for (const auto& [field, value] : impl_->response.fields)
    if (EqualsIgnoreAsciiCase(field, name)) return value;
  return std::nullopt;
}

bool RequestHandle::Read(unsigned char* buffer, std::uint32_t size, std::uint32_t& bytesRead) {
  bytesRead = 0;
  if (!impl_) return false;
  // This check applies only once a response has arrived; a size of 0 with a null buffer goes on to
  // the platform read.
  if (!buffer && size > 0 && impl_->responded) return impl_->Fail(HttpError::InvalidCall, "no buffer to read into");
  const unsigned char* data = nullptr;
  if (!impl_->Read(data, size, bytesRead)) return false;
  // At the end of the body bytesRead is 0, so the caller's buffer is left untouched.
  if (bytesRead > 0) std::memcpy(buffer, data, bytesRead);
  return true;
}

bool RequestHandle::ReadInPlace(std::uint32_t size, const unsigned char*& data, std::uint32_t& bytesRead) {
  bytesRead = 0;
  // Both outputs are cleared first, so an empty handle or a failure leaves data null and the count
  // 0.
  data = nullptr;
  return impl_ && impl_->Read(data, size, bytesRead);
}

std::string RequestHandle::LastError() const {
  // This text goes with Error() reporting InvalidCall for the same empty handle.
  if (!impl_) return "the request handle is not open";
  return impl_->lastError;
}

HttpError RequestHandle::Error() const { return impl_ ? impl_->error : HttpError::InvalidCall; }

}  // namespace korvanta::platform
