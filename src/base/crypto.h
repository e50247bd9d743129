// SHA-256, HMAC-SHA256, Ed25519 and constant-time comparison over OpenSSL.
#pragma once

#include <string>
#include <string_view>

namespace tb::crypto {

std::string sha256(std::string_view data);      // 32 raw bytes
std::string sha256Hex(std::string_view data);   // 64 lower-case hex digits
std::string hmacSha256(std::string_view key, std::string_view msg);  // 32 raw bytes
std::string hmacHex(std::string_view key, std::string_view msg);     // 64 lower-case hex digits
// Different lengths never match; equal lengths are compared in constant time.
bool constantTimeEqual(std::string_view a, std::string_view b);

// RFC 8032 Ed25519 (pure). Wrong key or signature sizes simply do not verify.
bool ed25519Verify(std::string_view publicKey32, std::string_view message, std::string_view signature);

struct Ed25519Key {
  std::string privateKey;  // 32-byte seed
  std::string publicKey;   // 32 bytes
};
Ed25519Key ed25519Generate();
Ed25519Key ed25519FromSeed(std::string_view seed32);
std::string ed25519Sign(std::string_view seed32, std::string_view message);  // 64 bytes

std::string randomBytes(size_t n);

}  // namespace tb::crypto
