// Certificates for the TLS listener and the account's API key pair.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace exsim {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A fresh CA and a server certificate (127.0.0.1, localhost) signed by it, as PEM texts.
struct TlsMaterial {
  std::string caPem, certPem, keyPem;
};
bool makeTlsMaterial(TlsMaterial& out, std::string& err);

// The account's key pair: Ed25519 by default, RSA 2048 on request.
struct AccountKey {
  Pkey key;
  bool rsa = false;
  std::string apiKey;         // 64 characters, letters and digits
  std::string privateBase64;  // PKCS#8 DER in Base64, the config.ini form
  std::string privatePem, publicPem;
};
bool makeAccountKey(bool rsa, AccountKey& out, std::string& err);

// The account's key from the public key in a PEM file that someone else made (Ed25519 or
// RSA): signatures are checked against it; the private forms stay empty.
bool trustAccountKey(const std::string& publicPemPath, AccountKey& out, std::string& err);

// Ed25519 or RSA PKCS#1 v1.5 SHA-256 check of `sig` over `payload`.
bool verifySignature(EVP_PKEY* key, bool rsa, std::string_view payload, std::string_view sig);

}  // namespace exsim
