// TLS servers inside a test or bench process: a fresh self-signed certificate for
// 127.0.0.1 (EC P-256, a day long) that is its own trust anchor, so a client given the
// certificate as its CA file verifies the server.
#pragma once

#include <string>

namespace testcerts {

struct SelfSigned {
  std::string certPem;  // also the CA file's content
  std::string keyPem;   // the private key, unencrypted PKCS#8
};

// Throws std::runtime_error when OpenSSL fails.
SelfSigned makeSelfSigned();
// The same with another validity period, in seconds from now (an expired certificate: both
// negative).
SelfSigned makeSelfSigned(long validFromSeconds, long validUntilSeconds);

// Writes the certificate as <dir>/<name> and returns the path, for a client's CA file.
std::string writeCertFile(const SelfSigned& cert, const std::string& dir,
                          const std::string& name = "ca.pem");

}  // namespace testcerts
