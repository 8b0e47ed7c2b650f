// Whom TLS connections to the exchange trust: the system's roots, plus the authorities of
// the optional CA file. Verification itself is never turned off anywhere.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace qex::exchange {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate of a PEM file (UTF-8 path); fails when the file cannot be read or holds
// none.
Result<std::vector<X509Ptr>> loadCaFile(const std::string& path);

// Adds the system's trusted roots that the TLS library does not find by itself (on Windows
// the "ROOT" certificate store); the default verify paths elsewhere.
void addSystemRoots(X509_STORE* store);

// libcurl's CURLOPT_SSL_OPTIONS bits that make it trust the system's roots.
long curlSystemTrustOptions();

}  // namespace qex::exchange
