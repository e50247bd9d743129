/*
 * Wraps OpenSSL for SHA-256, HMAC-SHA256, constant-time comparison, Ed25519 keys from seeds,
 * signing and verification, and random bytes. The hex variants pass the raw 32-byte results
 * through hexEncode. Library failures throw std::runtime_error, except in ed25519Verify, where
 * each failure returns false instead.
 */
#include "base/crypto.h"

#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/encoding.h"

namespace tb::crypto {

// One-shot digest; the length check means callers only ever get exactly 32 bytes.
std::string sha256(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1 || len != 32)
    throw std::runtime_error("sha256 failed");
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

std::string hmacSha256(std::string_view key, std::string_view msg) {
  static const unsigned char kNone = 0;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A null key pointer means "no key" to the library, not "empty key".
  const void* k = key.empty() ? static_cast<const void*>(&kNone) : key.data();
  // The same static byte gives an empty message a non-null pointer, while its length stays zero.
  const unsigned char* m = msg.empty() ? &kNone : reinterpret_cast<const unsigned char*>(msg.data());
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), m, msg.size(), md, &len) == nullptr || len != 32)
    throw std::runtime_error("hmac-sha256 failed");  // never an empty digest that could compare equal
  return std::string(reinterpret_cast<char*>(md), len);
}

std::string hmacHex(std::string_view key, std::string_view msg) { return hexEncode(hmacSha256(key, msg)); }

// Only the length can show through timing; equal lengths go through CRYPTO_memcmp, which reads
// every byte.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views compare equal without touching their data pointers, which may be null.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ed25519Verify(std::string_view pub, std::string_view message, std::string_view sig) {
  // Wrong sizes are refused before any key is built, so inputs of 31, 33, 63 or 65 bytes fail
  // here.
  if (pub.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()), 32),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 takes no digest, so the digest arguments are null and the whole message goes through
  // one EVP_DigestVerify call.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), 64,
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// The seed is the private key. The library derives the public key, which is returned next to a
// copy of the seed. A seed the library refuses, such as one of the wrong length, gives a null key
// and throws.
Ed25519Key ed25519FromSeed(std::string_view seed) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                   seed.size()),
      EVP_PKEY_free);
  if (!key) throw std::runtime_error("ed25519: bad seed");
  unsigned char pub[32];
  size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key.get(), pub, &len);
  return Ed25519Key{std::string(seed), std::string(reinterpret_cast<char*>(pub), len)};
}

Ed25519Key ed25519Generate() { return ed25519FromSeed(randomBytes(32)); }

// The key is rebuilt from the seed on every call. Ed25519 signatures are deterministic, so the
// same seed and message give the same 64 bytes, which is what lets the test compare against a
// fixed signature.
std::string ed25519Sign(std::string_view seed, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                   seed.size()),
      EVP_PKEY_free);
  if (!key) throw std::runtime_error("ed25519: bad seed");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  return std::string(reinterpret_cast<char*>(sig), len);
}

// n is passed to the library as an int; zero gives an empty string, as the tests expect.
std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("random source unavailable");
  return out;
}

}  // namespace tb::crypto
