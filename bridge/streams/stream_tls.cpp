#include "bridge/streams/stream_tls.h"

#include <openssl/ssl.h>

#include "bridge/exchange/trust.h"

namespace qex::streams {

namespace ssl = boost::asio::ssl;

Result<std::shared_ptr<ssl::context>> makeTlsContext(const std::string& caFile) {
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
  // A server's request to renegotiate is refused. The Windows build's TLS library refuses it
  // without being asked (this option is 0 there); the connection's message watch makes both
  // end the stream alike.
  SSL_CTX_set_options(ctx->native_handle(), SSL_OP_NO_RENEGOTIATION);
  return ctx;
}

std::shared_ptr<TlsContexts> makeTlsContexts() {
  return std::make_shared<TlsContexts>();
}

Result<std::shared_ptr<ssl::context>> TlsContexts::forCaFile(const std::string& caFile) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = made_.find(caFile);
  if (it != made_.end()) return it->second;
  auto ctx = makeTlsContext(caFile);
  if (!ctx) return fail(ctx.error());
  made_.emplace(caFile, *ctx);
  return *ctx;
}

}  // namespace qex::streams
