#include "bridge/streams/stream_tls.h"

#include <openssl/ssl.h>

#include <map>
#include <mutex>

#include "bridge/exchange/trust.h"

namespace qex::streams {

namespace ssl = boost::asio::ssl;

// The client TLS settings, one per set of trusted authorities, made once and shared by all
// streams (loading the system store for every stream would cost far too much memory).
Result<std::shared_ptr<ssl::context>> tlsContext(const std::string& caFile) {
  static auto* mutex = new std::mutex;
  static auto* cache = new std::map<std::string, std::shared_ptr<ssl::context>>;
  std::lock_guard<std::mutex> hold(*mutex);
  auto it = cache->find(caFile);
  if (it != cache->end()) return it->second;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  exchange::addSystemRoots(store);
  if (!caFile.empty()) {
    auto certs = exchange::loadCaFile(caFile);
    if (!certs) return fail("cannot load ca_file " + caFile + ": " + certs.error());
    for (const auto& cert : *certs) X509_STORE_add_cert(store, cert.get());
  }
  ctx->set_verify_mode(ssl::verify_peer);
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  cache->emplace(caFile, ctx);
  return ctx;
}

}  // namespace qex::streams
