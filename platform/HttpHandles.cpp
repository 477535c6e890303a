// What every platform's HTTP layer shares: the failure names, the settings, and the root and
// connection stages, which only carry their settings forward (nothing goes out before Send).
#include "Http.h"

#include "Text.h"

#include <algorithm>

namespace korvanta::platform {

std::optional<int> StatusOfLine(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(space + 1);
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
  return "Unknown";
}

HttpOptions& HttpSettings() {
  static HttpOptions options;
  return options;
}

// ---------------------------------------------------------------------------------------------
// The root and connection stages only carry their settings forward; nothing goes out before Send.

InternetHandle::InternetHandle(std::u16string agent) : agent_(std::move(agent)) {}
InternetHandle::~InternetHandle() = default;
void InternetHandle::Close() { agent_.reset(); }

ConnectionHandle::ConnectionHandle(const InternetHandle& internet, HttpScheme scheme, std::u16string host,
                                   std::optional<std::uint16_t> port, std::u16string userName,
                                   std::u16string password) {
  if (!internet.valid()) return;
  target_ = Target{*internet.agent_, scheme, std::move(host), port, std::move(userName), std::move(password)};
}
ConnectionHandle::~ConnectionHandle() = default;
void ConnectionHandle::Close() { target_.reset(); }

}  // namespace korvanta::platform
