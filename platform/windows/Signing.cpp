// SHA-256 and Ed25519 on libgcrypt (linked statically): the same digests, keys, signatures and base64
// texts as the POSIX build's libsodium, so pages and keys made on one system serve the other.
#include "Signing.h"

#include "Text.h"
#include "WidePath.h"

#include <gcrypt.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace korvanta::platform {
namespace {

constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSeedBytes = 32;
constexpr std::size_t kSecretKeyBytes = kSeedBytes + kPublicKeyBytes;  // seed, then public key
constexpr std::size_t kSignatureBytes = 64;                            // R, then S
constexpr std::size_t kDigestBytes = 32;

// Every entry point calls this before any other libgcrypt call. If the version check throws,
// std::call_once leaves the flag unset, so the next call tries again.
void EnsureGcrypt() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!gcry_check_version(GCRYPT_VERSION)) throw std::runtime_error("libgcrypt is older than the one built against");
    // Keys live briefly in ordinary memory that is wiped after use; no locked pool is needed.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    // libgcrypt reads its settings until this call, so disabling secure memory has to come first.
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

// --- strict standard base64, as libsodium's original variant reads it -----------------------

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Any character outside the alphabet gives -1, including '=', blanks and line ends, so
// DecodeBase64 refuses them wherever they appear.
int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Exactly `size` bytes: padded to a multiple of four, no blanks, no bits set beyond the data.
std::optional<std::vector<unsigned char>> DecodeBase64(std::string_view text, std::size_t size) {
  // The length must be exact. For 32 bytes that is (34 / 3) * 4 = 44 characters with one '='; for
  // 64 bytes, 88 characters with two.
  if (text.size() != (size + 2) / 3 * 4) return std::nullopt;
  const std::size_t padding = size % 3 == 0 ? 0 : 3 - size % 3;
  std::vector<unsigned char> bytes;
  bytes.reserve(size);
  std::uint32_t bits = 0;
  int count = 0;
  // Only the characters before the padding carry data. For 32 bytes, 43 sextets give 258 bits: 32
  // bytes come out and 2 bits are left over.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int sextet = SextetOf(text[i]);
    if (sextet < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(sextet);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes.push_back(static_cast<unsigned char>(bits >> count));
      // Only the bits not yet emitted are kept, so `bits` never holds more than 13 bits.
      bits &= (1u << count) - 1;
    }
  }
  for (std::size_t i = text.size() - padding; i < text.size(); ++i)
    if (text[i] != '=') return std::nullopt;
  // Leftover bits must be zero, which refuses a last character that would decode to the same bytes
  // in a non-canonical way.
  if (bits != 0 || bytes.size() != size) return std::nullopt;
  return bytes;
}

// Each group of up to three bytes becomes four characters, and a short last group is padded with
// '='. 32 bytes make ten full groups plus two bytes, ending in one '='.
std::string EncodeBase64(const unsigned char* bytes, std::size_t size) {
  std::string text;
  text.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const std::size_t n = std::min<std::size_t>(3, size - i);
    std::uint32_t group = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += n > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    text += n > 2 ? kAlphabet[group & 63] : '=';
  }
  return text;
}

// SecureZeroMemory is not dropped by the optimiser, even for memory that is never read again.
void Wipe(void* data, std::size_t size) { SecureZeroMemory(data, size); }

// Lets Sexp release libgcrypt's S-expressions on every path, including throws.
struct SexpDeleter {
  void operator()(gcry_sexp_t sexp) const noexcept { gcry_sexp_release(sexp); }
};
using Sexp = std::unique_ptr<gcry_sexp, SexpDeleter>;

// The data of the first `(name value)` list inside `sexp`, left-padded with zeros to `size` bytes
// (a number may come back without its leading zero bytes); nothing when it is absent or longer.
std::optional<std::vector<unsigned char>> TokenBytes(gcry_sexp_t sexp, const char* name, std::size_t size) {
  // The found sublist is a new S-expression, owned and released here.
  const Sexp list(gcry_sexp_find_token(sexp, name, 0));
  if (!list) return std::nullopt;
  std::size_t length = 0;
  // Element 0 is the name, and element 1 is its value.
  const char* data = gcry_sexp_nth_data(list.get(), 1, &length);
  if (!data || length > size) return std::nullopt;
  // For example, a 31-byte value asked for as 32 bytes becomes one zero byte followed by its 31
  // bytes.
  std::vector<unsigned char> bytes(size - length, 0);
  bytes.insert(bytes.end(), data, data + length);
  return bytes;
}

// The secret key, wiped from memory when it goes.
struct SecretKey {
  // The 32-byte seed comes first, then the 32-byte public key.
  std::array<unsigned char, kSecretKeyBytes> bytes{};
  // Bad text throws std::invalid_argument. The decoded copy is wiped, so only this array keeps the
  // key.
  explicit SecretKey(std::string_view base64) {
    auto decoded = DecodeBase64(base64, kSecretKeyBytes);
    if (!decoded) throw std::invalid_argument("the secret key is not base64 of a 64-byte Ed25519 key");
    std::copy(decoded->begin(), decoded->end(), bytes.begin());
    Wipe(decoded->data(), decoded->size());
  }
  // The wipe runs on every exit, including when a later libgcrypt call throws.
  ~SecretKey() { Wipe(bytes.data(), bytes.size()); }
  // Without copies the key exists once and is wiped once.
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
};

// %b takes an int length and then a pointer. The eddsa flag with SHA-512 asks for Ed25519's own
// hashing of the raw message.
Sexp MessageSexp(std::string_view message) {
  gcry_sexp_t data = nullptr;
  if (gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                      static_cast<int>(message.size()), message.data()) != 0)
    throw std::runtime_error("libgcrypt could not take the message");
  return Sexp(data);
}

}  // namespace

// Holds the open digest; it is null once FinalHex has closed it, so the destructor does not close
// it twice.
struct Sha256::State {
  gcry_md_hd_t md = nullptr;
  ~State() {
    if (md) gcry_md_close(md);
  }
};

// One engine here: libgcrypt picks the processor's SHA instructions itself where there are some.
Sha256::Sha256(Engine) : state_(std::make_unique<State>()) {
  EnsureGcrypt();
  if (gcry_md_open(&state_->md, GCRY_MD_SHA256, 0) != 0) throw std::runtime_error("libgcrypt has no SHA-256");
}

Sha256::~Sha256() = default;

void Sha256::Update(const unsigned char* data, std::size_t size) { gcry_md_write(state_->md, data, size); }

std::string Sha256::FinalHex() {
  // gcry_md_read finishes the digest and returns memory inside the handle. The hex text must
  // therefore be built before the handle is closed below.
  const unsigned char* digest = gcry_md_read(state_->md, GCRY_MD_SHA256);
  if (!digest) throw std::runtime_error("libgcrypt could not finish a SHA-256 digest");
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * kDigestBytes);
  for (std::size_t i = 0; i < kDigestBytes; ++i) {
    // High nibble first, in lowercase: 0xA5 becomes "a5".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  gcry_md_close(state_->md);
  state_->md = nullptr;
  return hex;
}

// Others may read or delete the file while it is hashed, but not write to it. The UTF-8 path goes
// through Win32Path, so long paths are prefixed.
std::string FileSha256Hex(const std::string& path) {
  const std::wstring name = windows::Win32Path(FromUtf8(path));
  const HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot open " + path);
  // Closes the handle on every exit, including the throw on a failed read.
  const std::unique_ptr<void, decltype(&CloseHandle)> holder(file, &CloseHandle);
  Sha256 hash;
  std::vector<unsigned char> buffer(256 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr))
      throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot read " + path);
    // A synchronous read returns zero bytes only at the end of the file.
    if (got == 0) break;
    hash.Update(buffer.data(), got);
  }
  return hash.FinalHex();
}

// Only the text's form is checked: exact length and canonical base64.
bool IsWellFormedPublicKey(std::string_view base64) { return DecodeBase64(base64, kPublicKeyBytes).has_value(); }

bool IsWellFormedSignature(std::string_view base64) { return DecodeBase64(base64, kSignatureBytes).has_value(); }

bool VerifySignature(std::string_view publicKeyBase64, std::string_view signatureBase64,
                     std::string_view message) {
  // Any exception, from initialisation or from MessageSexp, becomes false, so callers only ever
  // see true or false.
  try {
    EnsureGcrypt();
    const auto key = DecodeBase64(publicKeyBase64, kPublicKeyBytes);
    const auto signature = DecodeBase64(signatureBase64, kSignatureBytes);
    if (!key || !signature) return false;
    gcry_sexp_t keySexp = nullptr;
    gcry_sexp_t sigSexp = nullptr;
    // The public key goes in as the point q.
    if (gcry_sexp_build(&keySexp, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))",
                        static_cast<int>(kPublicKeyBytes), key->data()) != 0)
      return false;
    const Sexp keyHolder(keySexp);
    // The signature's first 32 bytes are R and the last 32 are S, as laid out by kSignatureBytes.
    if (gcry_sexp_build(&sigSexp, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature->data(), 32,
                        signature->data() + 32) != 0)
      return false;
    const Sexp sigHolder(sigSexp);
    const Sexp data = MessageSexp(message);
    // gcry_pk_verify returns 0 only for a valid signature over this message under this key.
    return gcry_pk_verify(sigSexp, data.get(), keySexp) == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// The generated pair holds d, the 32-byte seed, and q, the public key. Together they give
// libsodium's 64-byte secret-key layout.
SigningKeyPair GenerateSigningKeyPair() {
  EnsureGcrypt();
  gcry_sexp_t params = nullptr;
  if (gcry_sexp_build(&params, nullptr, "(genkey(ecc(curve Ed25519)(flags eddsa)))") != 0)
    throw std::runtime_error("libgcrypt could not describe an Ed25519 key");
  const Sexp paramsHolder(params);
  gcry_sexp_t pair = nullptr;
  if (gcry_pk_genkey(&pair, params) != 0) throw std::runtime_error("libgcrypt could not make an Ed25519 key");
  const Sexp pairHolder(pair);
  // Both values are padded to their full lengths, in case libgcrypt drops leading zero bytes.
  auto seed = TokenBytes(pair, "d", kSeedBytes);
  const auto pk = TokenBytes(pair, "q", kPublicKeyBytes);
  if (!seed || !pk) throw std::runtime_error("libgcrypt made an Ed25519 key of an unexpected form");
  std::array<unsigned char, kSecretKeyBytes> sk{};
  std::copy(seed->begin(), seed->end(), sk.begin());
  std::copy(pk->begin(), pk->end(), sk.begin() + kSeedBytes);
  SigningKeyPair result{EncodeBase64(pk->data(), pk->size()), EncodeBase64(sk.data(), sk.size())};
  // The base64 secret key is already in `result`, so both raw copies can be wiped. The public key
  // is not secret and stays.
  Wipe(seed->data(), seed->size());
  Wipe(sk.data(), sk.size());
  return result;
}

std::string SignMessage(std::string_view secretKeyBase64, std::string_view message) {
  EnsureGcrypt();
  // Bad text throws std::invalid_argument before libgcrypt sees anything.
  const SecretKey key(secretKeyBase64);
  gcry_sexp_t keySexp = nullptr;
  // q comes from the key's second half and d (the seed) from its first half.
  if (gcry_sexp_build(&keySexp, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(q %b)(d %b)))",
                      static_cast<int>(kPublicKeyBytes), key.bytes.data() + kSeedBytes, static_cast<int>(kSeedBytes),
                      key.bytes.data()) != 0)
    throw std::invalid_argument("libgcrypt could not take the secret key");
  const Sexp keyHolder(keySexp);
  const Sexp data = MessageSexp(message);
  gcry_sexp_t sigSexp = nullptr;
  if (gcry_pk_sign(&sigSexp, data.get(), keySexp) != 0) throw std::runtime_error("libgcrypt could not sign");
  const Sexp sigHolder(sigSexp);
  // R and S are each padded to 32 bytes and joined as R then S, the layout VerifySignature splits.
  const auto r = TokenBytes(sigSexp, "r", 32);
  const auto s = TokenBytes(sigSexp, "s", 32);
  if (!r || !s) throw std::runtime_error("libgcrypt made a signature of an unexpected form");
  std::array<unsigned char, kSignatureBytes> signature{};
  std::copy(r->begin(), r->end(), signature.begin());
  std::copy(s->begin(), s->end(), signature.begin() + 32);
  return EncodeBase64(signature.data(), signature.size());
}

// Makes no libgcrypt call: it returns the stored second half as it is, without deriving it from
// the seed.
std::string PublicKeyOf(std::string_view secretKeyBase64) {
  // The secret key carries its public half, as libsodium keeps it.
  const SecretKey key(secretKeyBase64);
  return EncodeBase64(key.bytes.data() + kSeedBytes, kPublicKeyBytes);
}

}  // namespace korvanta::platform
