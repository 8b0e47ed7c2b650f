#include "bridge/exchange/signing.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace qex::exchange {

struct SigningKey::Key {
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> pkey;
};

KeyType keyTypeFor(std::string_view secretBody) {
  return secretBody.size() >= 200 ? KeyType::RSA : KeyType::ED25519;
}

std::string wrapPem(std::string_view secretBody) {
  std::string pem = "-----BEGIN PRIVATE KEY-----\n";
  pem.append(secretBody);
  pem += "\n-----END PRIVATE KEY-----";
  return pem;
}

// Key material must never reach an error text, so OpenSSL's queue is dropped, not quoted.
Result<SigningKey> SigningKey::read(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return fail("private key: out of memory");
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (pkey == nullptr) return fail("private key: cannot read the PKCS#8 private key");
  auto key = std::make_shared<Key>();
  key->pkey.reset(pkey);
  return SigningKey(std::move(key));
}

Result<std::string> SigningKey::sign(KeyType type, std::string_view payload) const {
  EVP_PKEY* key = key_->pkey.get();
  const bool rsa = type == KeyType::RSA;
  if (EVP_PKEY_id(key) != (rsa ? EVP_PKEY_RSA : EVP_PKEY_ED25519)) {
    return fail(rsa ? "private key: not an RSA key" : "private key: not an Ed25519 key");
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return fail("signing: out of memory");
  std::string sig;
  bool ok = EVP_DigestSignInit(ctx, nullptr, rsa ? EVP_sha256() : nullptr, nullptr, key) == 1;
  size_t len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
  // Ed25519 is one-shot only, so both kinds use the one-shot call.
  ok = ok && EVP_DigestSign(ctx, nullptr, &len, data, payload.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, data,
                        payload.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  if (!ok) return fail("signing failed");

  std::string out(4 * ((sig.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(sig.data()),
                          static_cast<int>(sig.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

Result<std::string> sign(std::string_view pemKey, KeyType type, std::string_view payload) {
  auto key = SigningKey::read(pemKey);
  if (!key) return fail(key.error());
  return key->sign(type, payload);
}

}  // namespace qex::exchange
