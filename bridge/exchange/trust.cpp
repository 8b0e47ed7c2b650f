#include "bridge/exchange/trust.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/os.h"

namespace qex::exchange {

Result<std::vector<X509Ptr>> loadCaFile(const std::string& path) {
  auto text = os::readWholeFile(path);
  if (!text) return fail("cannot open CA file " + path);
  std::vector<X509Ptr> certs;
  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  if (bio == nullptr) return fail("cannot read CA file " + path + ": out of memory");
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  BIO_free(bio);
  ERR_clear_error();  // the end of the file reads as an error
  if (certs.empty()) return fail("no certificate found in CA file " + path);
  return certs;
}

}  // namespace qex::exchange
