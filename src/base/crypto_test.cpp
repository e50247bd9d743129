/*
 * Checks the crypto wrappers against fixed digests, HMAC results and an Ed25519 key, message and
 * signature. It then checks properties: output sizes, an empty key given either way, how
 * constantTimeEqual handles lengths and content, rejection of altered signatures and wrong sizes,
 * and sign-then-verify round trips.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace tb::crypto {
namespace {

// Dereferences the result without a check, so it is only for literal hex known to decode.
std::string unhex(std::string_view h) { return *hexDecode(h); }

TEST(CryptoTest, Sha256Vectors) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256("abc").size(), 32u);
}

TEST(CryptoTest, HmacSha256Vectors) {
  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(hmacHex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmacHex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // An empty key is a valid key, however it is passed.
  const std::string emptyKeyDigest = "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad";
  EXPECT_EQ(hmacHex("", ""), emptyKeyDigest);
  // A default string_view has a null data pointer. This exercises the static-byte path in
  // hmacSha256, which must give the same digest as an empty string.
  EXPECT_EQ(hmacHex(std::string_view(), std::string_view()), emptyKeyDigest);
  EXPECT_EQ(hmacSha256("k", "m").size(), 32u);
}

TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  EXPECT_FALSE(constantTimeEqual("", "a"));
  // Embedded NULs with explicit lengths show that the comparison goes by size, not by a
  // terminator.
  EXPECT_TRUE(constantTimeEqual(std::string("a\0b", 3), std::string("a\0b", 3)));
  EXPECT_FALSE(constantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

TEST(CryptoTest, Ed25519Rfc8032Vector1) {
  const std::string seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string pub = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519Verify(pub, "", sig));
  EXPECT_EQ(ed25519FromSeed(seed).publicKey, pub);
  EXPECT_EQ(ed25519Sign(seed, ""), sig);

  std::string badSig = sig;
  // Flipping the lowest bit of the first byte must break verification.
  badSig[0] ^= 1;
  EXPECT_FALSE(ed25519Verify(pub, "", badSig));
  EXPECT_FALSE(ed25519Verify(pub, "x", sig));
  // These four cases fail on the size check before the library ever sees the key.
  EXPECT_FALSE(ed25519Verify(pub.substr(0, 31), "", sig));
  EXPECT_FALSE(ed25519Verify(pub + "x", "", sig));
  EXPECT_FALSE(ed25519Verify(pub, "", sig.substr(0, 63)));
  EXPECT_FALSE(ed25519Verify(pub, "", sig + "x"));
  EXPECT_FALSE(ed25519Verify("", "", ""));
}

TEST(CryptoTest, Ed25519SignVerifyRoundTrip) {
  auto k = ed25519Generate();
  ASSERT_EQ(k.privateKey.size(), 32u);
  ASSERT_EQ(k.publicKey.size(), 32u);
  std::string msg = "v1|recover|host";
  auto sig = ed25519Sign(k.privateKey, msg);
  EXPECT_EQ(sig.size(), 64u);
  EXPECT_TRUE(ed25519Verify(k.publicKey, msg, sig));
  // The public key of a fresh random pair must not verify a signature made with another key.
  EXPECT_FALSE(ed25519Verify(ed25519Generate().publicKey, msg, sig));
}

TEST(CryptoTest, RandomBytes) {
  EXPECT_EQ(randomBytes(0), "");
  auto a = randomBytes(32), b = randomBytes(32);
  EXPECT_EQ(a.size(), 32u);
  // Two independent 32-byte draws are expected to differ.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tb::crypto
