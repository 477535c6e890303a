// Ed25519 signatures over update files and the streaming SHA-256 they are computed from, on
// libsodium. Keys and signatures travel as standard base64 text (pages, files, build settings).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta::platform {

// SHA-256 of data fed in pieces, so a file is hashed while it streams past.
//
// Computed by OpenSSL's libcrypto when it can be loaded (opened on first use): it uses the
// processor's SHA instructions where there are some, several times faster than the portable code
// of libsodium, which computes it otherwise. Both give the same digest.
class Sha256 {
 public:
  enum class Engine { kFastest, kLibsodium };

  explicit Sha256(Engine engine = Engine::kFastest);
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const unsigned char* data, std::size_t size);
  // The digest in lowercase hex; the object is spent afterwards.
  std::string FinalHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A SHA-256 digest as the program writes and reads it: 64 lowercase hex digits.
inline constexpr std::size_t kSha256HexLength = 64;
bool IsSha256Hex(std::string_view text);

// The SHA-256 of a whole file in lowercase hex; throws std::system_error when it cannot be read.
std::string FileSha256Hex(const std::string& path);

// The page facts of an update that its signature binds, in UTF-8, with the update file's digest.
// Together they decide what is installed, under which name, as which version, and how it is
// started; the download address is left out, since the digest binds the bytes wherever they lie.
struct SignedUpdateFacts {
  std::string_view productName;
  std::string_view version;
  std::string_view clientFileName;
  std::string_view runParameters;
  std::string_view digestHex;  // lowercase hex SHA-256 of the update file
};

// What a publisher signs for an update, the same for the tool and the updater:
//   "korvanta-update-v2\nproduct=P\nversion=V\nclient=C\nrun=R\nsha256=D\n"
// One field per line in this fixed order, so the message reads back one way only; a later form
// gets a new first line. Nothing when a field holds a line feed or a carriage return.
std::optional<std::string> UpdateSignatureMessage(const SignedUpdateFacts& facts);

// Well-formed base64 of a 32-byte Ed25519 public key / a 64-byte signature. Never throw.
bool IsWellFormedPublicKey(std::string_view base64);
bool IsWellFormedSignature(std::string_view base64);

// True only when both texts are well-formed base64 of a 32-byte public key and a 64-byte signature
// and the signature is valid for the message. Never throws.
bool VerifySignature(std::string_view publicKeyBase64, std::string_view signatureBase64,
                     std::string_view message);

struct SigningKeyPair {
  std::string publicKeyBase64;
  std::string secretKeyBase64;
};
SigningKeyPair GenerateSigningKeyPair();

// The signature (base64) of the message with a secret key (base64, 64 bytes as libsodium keeps
// it); throws std::invalid_argument for a malformed key.
std::string SignMessage(std::string_view secretKeyBase64, std::string_view message);
// The public half of a secret key; throws std::invalid_argument for a malformed key.
std::string PublicKeyOf(std::string_view secretKeyBase64);

}  // namespace korvanta::platform
