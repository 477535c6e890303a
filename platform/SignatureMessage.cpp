// The form of the signed message and of a digest, the same for every platform's signing implementation.
#include "Signing.h"

#include <algorithm>
#include <utility>

namespace korvanta::platform {
namespace {

// The first line of the signed message; a message of another form gets another one.
constexpr std::string_view kUpdateMessageHeader = "korvanta-update-v2";

}  // namespace

bool IsSha256Hex(std::string_view text) {
  return text.size() == kSha256HexLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::string> UpdateSignatureMessage(const SignedUpdateFacts& facts) {
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"product=", facts.productName}, {"version=", facts.version},     {"client=", facts.clientFileName},
      {"run=", facts.runParameters},   {"sha256=", facts.digestHex},
  };
  std::string message(kUpdateMessageHeader);
  message += '\n';
  for (const auto& [key, value] : fields) {
    if (value.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
    ((message += key) += value) += '\n';
  }
  return message;
}

}  // namespace korvanta::platform
