// The TLS library knows no Windows certificate store: its trusted roots are copied in.
#include <windows.h>
// (after windows.h, which it needs)
#include <wincrypt.h>
// wincrypt.h defines names (X509_NAME and others) that the TLS library's headers use.
#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include "bridge/exchange/trust.h"

namespace qex::exchange {

void addSystemRoots(X509_STORE* store) {
  HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
  if (system == nullptr) return;
  PCCERT_CONTEXT ctx = nullptr;
  while ((ctx = CertEnumCertificatesInStore(system, ctx)) != nullptr) {
    const unsigned char* der = ctx->pbCertEncoded;
    X509* cert = d2i_X509(nullptr, &der, static_cast<long>(ctx->cbCertEncoded));
    if (cert == nullptr) continue;
    X509_STORE_add_cert(store, cert);  // an already present certificate is fine
    X509_free(cert);
  }
  CertCloseStore(system, 0);
  ERR_clear_error();
}

long curlSystemTrustOptions() {
  return CURLSSLOPT_NATIVE_CA;
}

}  // namespace qex::exchange
