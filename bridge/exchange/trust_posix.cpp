#include <curl/curl.h>
#include <openssl/err.h>

#include "bridge/exchange/trust.h"

namespace qex::exchange {

void addSystemRoots(X509_STORE* store) {
  X509_STORE_set_default_paths(store);
  ERR_clear_error();
}

long curlSystemTrustOptions() {
  return 0;
}  // libcurl reads the system's CA bundle itself

}  // namespace qex::exchange
