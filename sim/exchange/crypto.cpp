#include "sim/exchange/crypto.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "sim/exchange/util.h"

namespace exsim {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
}

Pkey makeEcKey() {
  return Pkey(EVP_EC_gen("prime256v1"));
}

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

X509Ptr makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 3650);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("exsim"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* iss = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(iss));
  bool ok = true;
  if (ca) {
    ok &= addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    ok &= addExt(cert.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    ok &= addExt(cert.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    ok &= addExt(cert.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    ok &= addExt(cert.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    ok &= addExt(cert.get(), iss, NID_ext_key_usage, "serverAuth");
    ok &= addExt(cert.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    ok &= addExt(cert.get(), iss, NID_subject_key_identifier, "hash");
    ok &= addExt(cert.get(), iss, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return nullptr;
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

std::string certPem(X509* c) {
  std::unique_ptr<BIO, BioFree> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(b.get(), c);
  return bioText(b.get());
}

std::string opensslError() {
  unsigned long e = ERR_get_error();
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace

bool makeTlsMaterial(TlsMaterial& out, std::string& err) {
  Pkey caKey = makeEcKey(), srvKey = makeEcKey();
  if (!caKey || !srvKey) {
    err = "key generation failed: " + opensslError();
    return false;
  }
  X509Ptr ca = makeCert(caKey.get(), "exsim local CA", nullptr, caKey.get(), true);
  if (!ca) {
    err = "CA certificate failed: " + opensslError();
    return false;
  }
  X509Ptr srv = makeCert(srvKey.get(), "127.0.0.1", ca.get(), caKey.get(), false);
  if (!srv) {
    err = "server certificate failed: " + opensslError();
    return false;
  }
  out.caPem = certPem(ca.get());
  out.certPem = certPem(srv.get());
  std::unique_ptr<BIO, BioFree> b(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(b.get(), srvKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = bioText(b.get());
  return true;
}

static std::string makeApiKey() {
  static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char rnd[64];
  RAND_bytes(rnd, sizeof rnd);
  std::string key;
  for (unsigned char c : rnd) key.push_back(kAlnum[c % 62]);
  return key;
}

bool trustAccountKey(const std::string& publicPemPath, AccountKey& out, std::string& err) {
  std::unique_ptr<BIO, BioFree> file(BIO_new_file(publicPemPath.c_str(), "r"));
  if (!file) {
    err = "cannot open " + publicPemPath;
    ERR_clear_error();
    return false;
  }
  out.key.reset(PEM_read_bio_PUBKEY(file.get(), nullptr, nullptr, nullptr));
  if (!out.key) {
    err = "no public key in " + publicPemPath + ": " + opensslError();
    return false;
  }
  const int id = EVP_PKEY_id(out.key.get());
  if (id != EVP_PKEY_ED25519 && id != EVP_PKEY_RSA) {
    err = publicPemPath + " holds neither an Ed25519 nor an RSA key";
    return false;
  }
  out.rsa = id == EVP_PKEY_RSA;
  out.apiKey = makeApiKey();
  out.privateBase64.clear();
  out.privatePem.clear();
  std::unique_ptr<BIO, BioFree> pub(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(pub.get(), out.key.get());
  out.publicPem = bioText(pub.get());
  return true;
}

bool makeAccountKey(bool rsa, AccountKey& out, std::string& err) {
  out.rsa = rsa;
  out.key.reset(rsa ? EVP_RSA_gen(2048) : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!out.key) {
    err = "account key generation failed: " + opensslError();
    return false;
  }
  out.apiKey = makeApiKey();

  std::unique_ptr<BIO, BioFree> der(BIO_new(BIO_s_mem()));
  i2d_PKCS8PrivateKey_bio(der.get(), out.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::string d = bioText(der.get());
  out.privateBase64 = base64Encode(reinterpret_cast<const unsigned char*>(d.data()), d.size());
  std::unique_ptr<BIO, BioFree> pem(BIO_new(BIO_s_mem()));
  PEM_write_bio_PKCS8PrivateKey(pem.get(), out.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.privatePem = bioText(pem.get());
  std::unique_ptr<BIO, BioFree> pub(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(pub.get(), out.key.get());
  out.publicPem = bioText(pub.get());
  return true;
}

bool verifySignature(EVP_PKEY* key, bool rsa, std::string_view payload, std::string_view sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return false;
  bool ok = false;
  if (EVP_DigestVerifyInit(ctx, nullptr, rsa ? EVP_sha256() : nullptr, nullptr, key) == 1) {
    ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(payload.data()),
                          payload.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

}  // namespace exsim
