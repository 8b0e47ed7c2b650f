// A fresh API key pair in the two forms a trader needs: the private key's one-line body for
// config.ini's secretkey, and the public key as a PEM file for the exchange's API management
// page. Ed25519, the key type the exchange recommends.
#pragma once

#include <string>

#include "common/result.h"

namespace qex::exchange {

struct KeyPair {
  std::string secretBody;  // Base64 of the unencrypted PKCS#8 private key, one line
  std::string publicPem;   // "-----BEGIN PUBLIC KEY-----" ... with its line feeds
};

// Fails with a text that never holds key material.
Result<KeyPair> makeEd25519KeyPair();

}  // namespace qex::exchange
