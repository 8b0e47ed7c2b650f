// Test API keys: made fresh or from a fixed seed, put in the one-line form config.ini holds,
// and used to sign and check signatures the way the exchange does (Ed25519 over the
// payload, RSA with SHA-256; signatures in Base64).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace testkeys {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

// A fresh RSA key; null when OpenSSL fails.
Key makeRsa(std::size_t bits = 2048);
// The private key in a PEM file; null when the file is missing or holds no key.
Key readPem(const std::string& path);
bool isRsa(EVP_PKEY* key);

// The Base64 body of the key's unencrypted PKCS#8 form on one line, as config.ini's
// secretkey carries it.
std::string pkcs8Body(EVP_PKEY* key);
// The same for the Ed25519 key of a raw 32-byte seed given in hex (RFC 8410 wrapping).
std::string ed25519Body(std::string_view seedHex);
// The same for a fresh RSA key; empty when OpenSSL fails.
std::string rsaBody(std::size_t bits);

std::string signBase64(EVP_PKEY* key, std::string_view payload);
bool verifyBase64(EVP_PKEY* key, std::string_view payload, std::string_view signatureBase64);

}  // namespace testkeys
