// Known answers for the signing layer, run by every platform's build: whatever library computes
// them, keys, signatures and digests made on one system must be read alike on the other.
#include "Signing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace korvanta::platform;

std::string Sha256Hex(const std::string& data) {
  Sha256 hash;
  hash.Update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return hash.FinalHex();
}

TEST(Sha256Vectors, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(Sha256Hex(twoBlocks), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

  // Fed in uneven pieces across the 64-byte block boundary: the same digest.
  Sha256 pieces;
  for (std::size_t at = 0, step = 1; at < twoBlocks.size(); at += step, step = step * 2 + 1)
    pieces.Update(reinterpret_cast<const unsigned char*>(twoBlocks.data()) + at,
                  std::min(step, twoBlocks.size() - at));
  EXPECT_EQ(pieces.FinalHex(), Sha256Hex(twoBlocks));
}

// RFC 8032, section 7.1, tests 1 and 3; the secret key as libsodium keeps it (seed, public key).
struct Ed25519Vector {
  const char* name;
  std::string message;
  const char* secretKey;
  const char* publicKey;
  const char* signature;
};
const Ed25519Vector kVectors[] = {
    {"rfc8032-test1", "", "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2DXWpgBgrEKt9VL/tPJZAc6DuFy89qmIyWvAhpo9wdRGg==",
     "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
     "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw=="},
    {"rfc8032-test3", "\xaf\x82", "xaqN9D+fg3vtt0QvMdy3sWbThTUHbwlLhc46LgtEWPf8Uc2OYhiho42kftACMPBYCBbtE7ozA6xd65EVSJCAJQ==",
     "/FHNjmIYoaONpH7QAjDwWAgW7RO6MwOsXeuRFUiQgCU=",
     "YpHWV97sJAJIJ+acOr4BowzlSKKEdDpEXjaA19taw6wY/5tTjRbykK5n92CYTcZZSnwV6XFu0o3AJ77O6h7ECg=="},
};

TEST(Ed25519Vectors, SignAndVerifyTheKnownAnswers) {
  for (const Ed25519Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(PublicKeyOf(v.secretKey), v.publicKey);
    EXPECT_EQ(SignMessage(v.secretKey, v.message), v.signature);  // Ed25519 signing is deterministic
    EXPECT_TRUE(VerifySignature(v.publicKey, v.signature, v.message));
    EXPECT_FALSE(VerifySignature(v.publicKey, v.signature, v.message + "x"));
    EXPECT_FALSE(VerifySignature(kVectors[0].publicKey == std::string(v.publicKey) ? kVectors[1].publicKey
                                                                                    : kVectors[0].publicKey,
                                 v.signature, v.message));
  }
}

TEST(Ed25519Vectors, AnyChangedBitOfTheSignatureIsRefused) {
  const Ed25519Vector& v = kVectors[1];
  const std::string good = v.signature;
  // Changing one base64 character changes six bits somewhere in R or S.
  for (std::size_t i = 0; i + 2 < good.size(); i += 7) {
    std::string bad = good;
    bad[i] = bad[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(VerifySignature(v.publicKey, bad, v.message)) << "position " << i;
  }
}

TEST(Ed25519Vectors, FreshKeyPairsSignWhatTheyVerify) {
  const SigningKeyPair keys = GenerateSigningKeyPair();
  EXPECT_TRUE(IsWellFormedPublicKey(keys.publicKeyBase64));
  EXPECT_EQ(keys.secretKeyBase64.size(), 88u);
  EXPECT_EQ(PublicKeyOf(keys.secretKeyBase64), keys.publicKeyBase64);
  const std::string message = "korvanta-update-v2\nproduct=Korvanta\n";
  const std::string signature = SignMessage(keys.secretKeyBase64, message);
  EXPECT_TRUE(IsWellFormedSignature(signature));
  EXPECT_TRUE(VerifySignature(keys.publicKeyBase64, signature, message));
  EXPECT_NE(GenerateSigningKeyPair().secretKeyBase64, keys.secretKeyBase64);
}

TEST(Base64Keys, OnlyStrictPaddedBase64OfTheExactLengthIsWellFormed) {
  const std::string key = kVectors[0].publicKey;  // 32 bytes: 43 characters and one '='
  const std::string signature = kVectors[0].signature;  // 64 bytes: 86 characters and "=="
  EXPECT_TRUE(IsWellFormedPublicKey(key));
  EXPECT_TRUE(IsWellFormedSignature(signature));
  const std::string refusedKeys[] = {
      "",
      key.substr(0, 43),                   // padding missing
      key + "=",                           // padding too long
      key.substr(0, 42) + "b=",            // bits set beyond the 32 bytes ('o' would be clean)
      key.substr(0, 20) + " " + key.substr(21),  // a blank
      key.substr(0, 20) + "-" + key.substr(21),  // the URL-safe alphabet
      signature,                           // a signature is no key
  };
  for (const std::string& text : refusedKeys) EXPECT_FALSE(IsWellFormedPublicKey(text)) << text;
  EXPECT_FALSE(IsWellFormedSignature(key));
  EXPECT_FALSE(IsWellFormedSignature(signature.substr(0, 86) + "A="));
  EXPECT_FALSE(VerifySignature(key.substr(0, 43), signature, ""));
  EXPECT_THROW(SignMessage("not a key", "x"), std::invalid_argument);
  EXPECT_THROW(PublicKeyOf(key), std::invalid_argument);
}

}  // namespace
