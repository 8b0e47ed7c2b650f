#include "bridge/exchange/keys.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "bridge/exchange/signing.h"

namespace qex::exchange {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string bioText(BIO* bio) {
  char* data = nullptr;  // BoringSSL declares the function with char**
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The Base64 lines between a PEM block's marker lines, joined into one.
std::string pemBody(std::string_view pem) {
  std::string body;
  size_t pos = 0;
  while (pos < pem.size()) {
    size_t end = pem.find('\n', pos);
    if (end == std::string_view::npos) end = pem.size();
    const std::string_view line = pem.substr(pos, end - pos);
    if (line.substr(0, 5) != "-----") body.append(line);
    pos = end + 1;
  }
  return body;
}

// The public key's DER form (SubjectPublicKeyInfo); empty when it cannot be written.
std::string publicDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

Result<KeyPair> makeEd25519KeyPair() {
  // Nothing of OpenSSL's error queue is quoted: it could name key material.
  const auto failed = [](const char* what) {
    ERR_clear_error();
    return fail(std::string("key generation failed: ") + what);
  };
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return failed("no Ed25519 support");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) return failed("the key could not be made");
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);

  std::unique_ptr<BIO, BioFree> priv(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioFree> pub(BIO_new(BIO_s_mem()));
  if (!priv || !pub) return failed("out of memory");
  // Both libraries write the unencrypted PKCS#8 form ("PRIVATE KEY") here.
  if (PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1) {
    return failed("the key could not be written");
  }
  std::string privatePem = bioText(priv.get());
  KeyPair pair{pemBody(privatePem), bioText(pub.get())};
  // The private key's text is no longer needed: do not leave it in freed memory.
  std::fill(privatePem.begin(), privatePem.end(), '\0');
  if (pair.secretBody.empty() || pair.publicPem.empty()) return failed("empty key text");
  return pair;
}

Result<bool> isPublicKeyOf(std::string_view secretBody, std::string_view publicPem) {
  std::string privatePem = wrapPem(secretBody);
  std::unique_ptr<BIO, BioFree> priv(
      BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      priv ? PEM_read_bio_PrivateKey(priv.get(), nullptr, nullptr, nullptr) : nullptr);
  std::fill(privatePem.begin(), privatePem.end(), '\0');
  std::unique_ptr<BIO, BioFree> pub(
      BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> given(
      pub ? PEM_read_bio_PUBKEY(pub.get(), nullptr, nullptr, nullptr) : nullptr);
  // Nothing of OpenSSL's error queue is quoted: it could name key material.
  ERR_clear_error();
  if (!key) return fail("the private key cannot be read");
  if (!given) return fail("the public key cannot be read");
  const std::string ours = publicDer(key.get());
  return !ours.empty() && ours == publicDer(given.get());
}

}  // namespace qex::exchange
