/*
 * Implements SHA-256 and Ed25519 signing on libsodium, with libcrypto's EVP digest functions,
 * bound at first use through SharedLibrary, as the preferred SHA-256 engine. Sha256 keeps either
 * an EVP context or a libsodium state in its State, and Update and FinalHex go to whichever one
 * the constructor set up. Keys and signatures cross the interface as strict base64, decoded to
 * exact sizes by DecodeBase64. The functions that need libsodium call EnsureSodium first, and raw
 * secret key bytes are wiped once they have been used.
 */
#include "Signing.h"

#include "SharedLibrary.h"
#include "UniqueFd.h"

#include <algorithm>
#include <openssl/evp.h>
#include <sodium.h>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <unistd.h>
#include <vector>

namespace korvanta::platform {

namespace {

// The digest functions of libcrypto, opened on first use (see SharedLibrary.h).
#define KORVANTA_CRYPTO_FUNCTIONS(X) \
  X(MD_CTX_new)                      \
  X(MD_CTX_free)                     \
  X(sha256)                          \
  X(DigestInit_ex)                   \
  X(DigestUpdate)                    \
  X(DigestFinal_ex)

// The X-macro gives one pointer per listed function, typed as decltype(&::EVP_name), so that
// MD_CTX_new, for one, holds exactly EVP_MD_CTX_new's type from OpenSSL's header.
struct CryptoFunctions {
#define KORVANTA_CRYPTO_POINTER(name) decltype(&::EVP_##name) name = nullptr;
  KORVANTA_CRYPTO_FUNCTIONS(KORVANTA_CRYPTO_POINTER)
#undef KORVANTA_CRYPTO_POINTER
};

// libcrypto's functions, or null when it cannot be loaded (libsodium then computes the digests).
const CryptoFunctions* Crypto() {
  // Both statics live for the whole program. Load runs the binder once across all threads, and
  // later calls return the stored result.
  static SharedLibrary library(kCryptoSoname);
  static CryptoFunctions functions;
  const bool loaded = library.Load([](SharedLibrary& lib) {
    bool all = true;
// Bind stands before && all so every lookup runs even after one fails; a missing symbol also
// records its name in the library's error.
#define KORVANTA_CRYPTO_BIND(name) all = lib.Bind(functions.name, "EVP_" #name) && all;
    KORVANTA_CRYPTO_FUNCTIONS(KORVANTA_CRYPTO_BIND)
#undef KORVANTA_CRYPTO_BIND
    return all;
  });
  // Null sends every caller to libsodium.
  return loaded ? &functions : nullptr;
}

void EnsureSodium() {
  // Idempotent and thread-safe; only a broken system (no entropy source) fails it.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

// Exactly `size` bytes of strict standard base64, or nothing.
std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text, std::size_t size) {
  // No characters to ignore are passed, so whitespace fails. The end check refuses trailing
  // characters, and the length check refuses text that decodes to any other byte count.
  std::vector<unsigned char> bytes(size + 1);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || length != size)
    return std::nullopt;
  bytes.resize(size);
  return bytes;
}

std::string EncodeBase64(const unsigned char* bytes, std::size_t size) {
  // The encoded length counts the terminating NUL: a 32-byte key gives 44 characters plus NUL, 45,
  // trimmed back to 44 below.
  std::string text(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating NUL
  return text;
}

// The secret key, wiped from memory when it goes.
struct SecretKey {
  // libsodium's 64-byte Ed25519 secret key, which also carries the public half.
  unsigned char bytes[crypto_sign_SECRETKEYBYTES];
  explicit SecretKey(std::string_view base64) {
    auto decoded = DecodeBase64(base64, sizeof bytes);
    if (!decoded) throw std::invalid_argument("the secret key is not base64 of a 64-byte Ed25519 key");
    std::copy(decoded->begin(), decoded->end(), bytes);
    // The temporary decoded copy is wiped as well, so only bytes holds the key until destruction.
    sodium_memzero(decoded->data(), decoded->size());
  }
  ~SecretKey() { sodium_memzero(bytes, sizeof bytes); }
  // Copying is deleted so that no copy escapes the wipe in the destructor.
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
};

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* evp = nullptr;  // libcrypto's, when it is used
  crypto_hash_sha256_state sodium{};
  ~State() {
    // evp is only set after Crypto() returned its functions, so Crypto() is not null here.
    if (evp) Crypto()->MD_CTX_free(evp);
  }
};

Sha256::Sha256(Engine engine) : state_(std::make_unique<State>()) {
  // kLibsodium skips libcrypto entirely. A failed new or init releases the context and falls
  // through, so evp is either fully initialised or null.
  if (const CryptoFunctions* crypto = engine == Engine::kFastest ? Crypto() : nullptr) {
    state_->evp = crypto->MD_CTX_new();
    if (state_->evp && crypto->DigestInit_ex(state_->evp, crypto->sha256(), nullptr) == 1) return;
    if (state_->evp) crypto->MD_CTX_free(state_->evp);
    state_->evp = nullptr;
  }
  // Throws std::runtime_error out of the constructor when libsodium cannot start.
  EnsureSodium();
  crypto_hash_sha256_init(&state_->sodium);
}

Sha256::~Sha256() = default;

void Sha256::Update(const unsigned char* data, std::size_t size) {
  if (state_->evp) {
    // Cannot fail for a digest context that initialised; the final digest would show it anyway.
    (void)Crypto()->DigestUpdate(state_->evp, data, size);
    return;
  }
  crypto_hash_sha256_update(&state_->sodium, data, size);
}

std::string Sha256::FinalHex() {
  unsigned char digest[crypto_hash_sha256_BYTES];
  if (state_->evp) {
    unsigned int length = 0;
    // The length check refuses any digest that is not 32 bytes before it is turned into hex.
    if (Crypto()->DigestFinal_ex(state_->evp, digest, &length) != 1 || length != sizeof digest)
      throw std::runtime_error("libcrypto could not finish a SHA-256 digest");
  } else {
    crypto_hash_sha256_final(&state_->sodium, digest);
  }
  char hex[2 * crypto_hash_sha256_BYTES + 1];
  // Writes 64 lowercase hex digits plus a NUL into the 65-byte array, and the returned string
  // stops at that NUL.
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::string FileSha256Hex(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any program started later through exec.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
  Sha256 hash;
  std::vector<unsigned char> buffer(256 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    // A read interrupted by a signal is retried; any other failure throws with errno.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    // A read of zero bytes is end of file, so an empty file gives the digest of no data.
    if (n == 0) break;
    hash.Update(buffer.data(), static_cast<std::size_t>(n));
  }
  return hash.FinalHex();
}

bool IsWellFormedPublicKey(std::string_view base64) {
  return DecodeBase64(base64, crypto_sign_PUBLICKEYBYTES).has_value();
}

bool IsWellFormedSignature(std::string_view base64) { return DecodeBase64(base64, crypto_sign_BYTES).has_value(); }

bool VerifySignature(std::string_view publicKeyBase64, std::string_view signatureBase64,
                     std::string_view message) {
  // Catching here keeps the promise that verification never throws.
  try {
    EnsureSodium();
  } catch (const std::exception&) {
    return false;
  }
  const auto key = DecodeBase64(publicKeyBase64, crypto_sign_PUBLICKEYBYTES);
  const auto signature = DecodeBase64(signatureBase64, crypto_sign_BYTES);
  // Malformed base64 of either one refuses the signature before libsodium is asked.
  if (!key || !signature) return false;
  // crypto_sign_verify_detached returns 0 only for a valid signature.
  return crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key->data()) == 0;
}

SigningKeyPair GenerateSigningKeyPair() {
  EnsureSodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(pk, sk);
  SigningKeyPair pair{EncodeBase64(pk, sizeof pk), EncodeBase64(sk, sizeof sk)};
  // The raw key is wiped, but the pair's base64 text still holds it and belongs to the caller.
  sodium_memzero(sk, sizeof sk);
  return pair;
}

std::string SignMessage(std::string_view secretKeyBase64, std::string_view message) {
  EnsureSodium();
  // SecretKey throws std::invalid_argument for a malformed key and wipes its bytes when it leaves
  // scope.
  const SecretKey key(secretKeyBase64);
  unsigned char signature[crypto_sign_BYTES];
  // A detached signature is 64 bytes without the message; the null length pointer is allowed
  // because that size is fixed.
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       key.bytes);
  return EncodeBase64(signature, sizeof signature);
}

std::string PublicKeyOf(std::string_view secretKeyBase64) {
  EnsureSodium();
  const SecretKey key(secretKeyBase64);
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  // Copies the public half out of the 64-byte secret key instead of deriving it again.
  crypto_sign_ed25519_sk_to_pk(pk, key.bytes);
  return EncodeBase64(pk, sizeof pk);
}

}  // namespace korvanta::platform
