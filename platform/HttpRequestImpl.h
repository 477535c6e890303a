// What the RequestHandle facade needs from a platform's request, so the facade is written once;
// each platform's request derives from HttpRequestImpl.
#pragma once

#include "Http.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace korvanta::platform {

// The headers of a response, as the server sent them.
struct HttpResponseRecord {
  int status = 0;
  std::optional<std::string> contentLength;                 // the first Content-Length, blanks removed
  std::vector<std::pair<std::string, std::string>> fields;  // every header line, in order
};

class HttpRequestImpl {
 public:
  HttpRequestImpl() = default;
  HttpRequestImpl(const HttpRequestImpl&) = delete;
  HttpRequestImpl& operator=(const HttpRequestImpl&) = delete;
  virtual ~HttpRequestImpl() = default;

  virtual bool Send() = 0;
  // Up to `size` bytes of the body in place; `got` 0 at its end.
  virtual bool Read(const unsigned char*& out, std::uint32_t size, std::uint32_t& got) = 0;

  bool Fail(HttpError kind, std::string reason) {
    error = kind;
    lastError = std::move(reason);
    return false;
  }

  HttpResponseRecord response;  // valid once `responded`
  bool responded = false;       // Send saw the final response
  std::string lastError;
  HttpError error = HttpError::None;
};

}  // namespace korvanta::platform
