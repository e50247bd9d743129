/*
 * Loads and saves Ed25519 private keys as their 32-byte seed. Loading reads the whole file, takes
 * the PEM path if it contains a "-----BEGIN" marker and otherwise hex-decodes the trimmed text,
 * then derives the key from the seed.
 */
#include "peer/keys.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/text.h"

namespace tbpeer {

namespace {

// Returns the raw 32-byte seed; path only labels errors.
tb::Result<std::string> seedFromPEM(const std::string& pem, const std::string& path) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!pkey) return tb::failf("{}: not a PEM private key", path);
  std::string seed(32, '\0');
  size_t len = seed.size();
  bool ok = EVP_PKEY_get_base_id(pkey) == EVP_PKEY_ED25519 &&
            EVP_PKEY_get_raw_private_key(pkey, reinterpret_cast<unsigned char*>(seed.data()), &len) == 1 &&
            len == 32;
  // Freed before checking ok so both outcomes release it.
  EVP_PKEY_free(pkey);
  if (!ok) return tb::failf("{}: not an Ed25519 private key", path);
  return seed;
}

}  // namespace

tb::Result<tb::crypto::Ed25519Key> loadPrivateKey(const std::string& path) {
  auto text = tb::fs::readFile(path);
  if (!text) return tb::fail(text.error());
  std::string seed;
  if (text->find("-----BEGIN") != std::string::npos) {
    auto s = seedFromPEM(*text, path);
    if (!s) return tb::fail(s.error());
    seed = *s;
  } else {
    auto s = tb::hexDecode(tb::trimSpace(*text));
    // 64 hex digits decode to 32 bytes; 62 digits give 31 and are refused.
    if (!s || s->size() != 32) return tb::failf("{}: expected 64 hexadecimal digits (an Ed25519 seed) or a PEM key", path);
    seed = *s;
  }
  return tb::crypto::ed25519FromSeed(seed);
}

tb::Status savePrivateKey(const std::string& path, const tb::crypto::Ed25519Key& key, bool overwrite) {
  // O_EXCL makes open fail on an existing file; with overwrite, O_TRUNC drops old content instead.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (overwrite ? O_TRUNC : O_EXCL);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return tb::failErrno("open " + path, errno);
  ::fchmod(fd, 0600);  // an existing file keeps its mode otherwise
  std::string text = tb::hexEncode(key.privateKey) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // Saved before close, which may change errno.
  int err = errno;
  ::close(fd);
  if (!ok) return tb::failErrno("write " + path, err);
  return {};
}

}  // namespace tbpeer
