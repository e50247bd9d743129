// Ed25519 private keys on disk: the 32-byte seed in hexadecimal (what keygen
// writes), or a PKCS#8 PEM file as "openssl genpkey -algorithm ed25519" writes it.
#pragma once

#include <string>

#include "base/crypto.h"
#include "base/result.h"

namespace tbpeer {

tb::Result<tb::crypto::Ed25519Key> loadPrivateKey(const std::string& path);
// Writes the seed as hex plus a newline with mode 0600; refuses to replace an
// existing file unless overwrite is set.
tb::Status savePrivateKey(const std::string& path, const tb::crypto::Ed25519Key& key, bool overwrite);

}  // namespace tbpeer
