// Signing of requests with the configured private key: the key's kind from its length, its
// PEM wrapping, and Base64 signatures (RSA PKCS#1 v1.5 with SHA-256, or Ed25519 over the
// payload itself). No error text ever quotes key material.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qex::exchange {

enum class KeyType { RSA, ED25519 };

// 200 characters or more: RSA; fewer: ED25519.
KeyType keyTypeFor(std::string_view secretBody);

// The configured key body wrapped as an unencrypted PKCS#8 PEM block.
std::string wrapPem(std::string_view secretBody);

// A private key read once and then used for every signature; safe to share between threads
// (signing only reads it).
class SigningKey {
 public:
  // Fails with "private key: cannot read the PKCS#8 private key" when pem holds no key.
  static Result<SigningKey> read(std::string_view pem);

  // Base64 signature of payload; fails when the key is not of the given kind
  // ("private key: not an RSA key" / "... not an Ed25519 key") or OpenSSL fails.
  Result<std::string> sign(KeyType type, std::string_view payload) const;

 private:
  struct Key;
  explicit SigningKey(std::shared_ptr<const Key> key) : key_(std::move(key)) {}
  std::shared_ptr<const Key> key_;
};

// Base64 signature of payload with the PEM key: reads the key, then signs as above.
Result<std::string> sign(std::string_view pemKey, KeyType type, std::string_view payload);

}  // namespace qex::exchange
