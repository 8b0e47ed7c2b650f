// A fresh API key pair in the two forms a trader needs: the private key's one-line body for
// config.ini's secretkey, and the public key as a PEM file for the exchange's API management
// page. Ed25519, the key type the exchange recommends.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace qex::exchange {

struct KeyPair {
  std::string secretBody;  // Base64 of the unencrypted PKCS#8 private key, one line
  std::string publicPem;   // "-----BEGIN PUBLIC KEY-----" ... with its line feeds
};

// Fails with a text that never holds key material.
Result<KeyPair> makeEd25519KeyPair();

// Whether publicPem (a "PUBLIC KEY" PEM block) is the public half of the private key whose
// one-line PKCS#8 body is secretBody. Fails, with a text that never holds key material, when
// either cannot be read as a key.
Result<bool> isPublicKeyOf(std::string_view secretBody, std::string_view publicPem);

}  // namespace qex::exchange
