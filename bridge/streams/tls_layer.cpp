#include "bridge/streams/tls_layer.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace qex::streams {

namespace net = boost::asio;
using error_code = boost::system::error_code;

namespace {

// The most the socket is asked for at once: one whole TLS record with its header.
constexpr std::size_t kIncomingChunk = 16 * 1024 + 512;

TlsLayer* layerOf(BIO* bio) {
  return static_cast<TlsLayer*>(BIO_get_data(bio));
}

int bioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  layerOf(bio)->putOutgoing(data, size);
  return size;
}

int bioRead(BIO* bio, char* out, int size) {
  BIO_clear_retry_flags(bio);
  const int n = layerOf(bio)->takeIncoming(out, size);
  if (n == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  return n;
}

long bioCtrl(BIO*, int cmd, long, void*) {
  // Writes go out when the layer flushes; nothing else is asked of this BIO.
  return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

// Made once and never changed: OpenSSL only reads it.
const BIO_METHOD* layerBioMethod() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "stream tls layer");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

}  // namespace

TlsLayer::TlsLayer(net::io_context& io, SSL_CTX* ctx) : sock_(io) {
  const BIO_METHOD* method = layerBioMethod();
  ssl_ = method != nullptr ? SSL_new(ctx) : nullptr;
  BIO* bio = ssl_ != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) {
    if (ssl_ != nullptr) SSL_free(ssl_);
    ssl_ = nullptr;
    throw std::runtime_error("cannot make the TLS state of the stream");
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // one reference, owned by ssl_
  SSL_set_connect_state(ssl_);
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
}

TlsLayer::~TlsLayer() {
  SSL_free(ssl_);
}

int TlsLayer::takeIncoming(char* out, int size) {
  const std::size_t available = incomingEnd_ - incomingAt_;
  const std::size_t n = std::min<std::size_t>(available, static_cast<std::size_t>(size));
  if (n == 0) return 0;
  std::memcpy(out, incoming_.get() + incomingAt_, n);
  incomingAt_ += n;
  if (incomingAt_ == incomingEnd_) {
    incoming_.reset();
    incomingAt_ = incomingEnd_ = 0;
  }
  return static_cast<int>(n);
}

void TlsLayer::putOutgoing(const char* data, int size) {
  outgoing_.append(data, static_cast<std::size_t>(size));
  produced_ += static_cast<unsigned long long>(size);
}

void TlsLayer::completeLater(Completion done, error_code ec, std::size_t n) {
  net::post(sock_.get_executor(),
            [done = std::move(done), ec, n]() mutable { std::move(done)(ec, n); });
}

error_code TlsLayer::sslError(int result) {
  const int kind = SSL_get_error(ssl_, result);
  if (kind == SSL_ERROR_ZERO_RETURN) return net::error::eof;
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) return error_code(static_cast<int>(code), net::error::get_ssl_category());
  // The peer went away without ending TLS.
  return net::ssl::error::stream_truncated;
}

void TlsLayer::handshake(Completion done) {
  // Reads take what a readable socket holds and never wait inside the call.
  error_code ec;
  sock_.next_layer().non_blocking(true, ec);
  if (ec) return completeLater(std::move(done), ec, 0);
  continueHandshake(std::move(done));
}

void TlsLayer::continueHandshake(Completion done) {
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_);
  if (result == 1) {
    flush(std::move(done));
    return;
  }
  if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) {
    // Whatever the handshake wrote goes out before its answer is awaited.
    flush(Completion([this, done = std::move(done)](error_code ec, std::size_t) mutable {
      if (ec) return std::move(done)(ec, 0);
      fillIncoming(Completion([this, done = std::move(done)](error_code ec, std::size_t) mutable {
        if (ec) return completeLater(std::move(done), ec, 0);
        continueHandshake(std::move(done));
      }));
    }));
    return;
  }
  const error_code ec = sslError(result);
  // An alert for the peer may be waiting; it goes out, the failure stands.
  flush(Completion(
      [done = std::move(done), ec](error_code, std::size_t) mutable { std::move(done)(ec, 0); }));
}

void TlsLayer::readSome(void* data, std::size_t size, Completion done) {
  if (size == 0) return completeLater(std::move(done), {}, 0);
  continueRead(data, std::min<std::size_t>(size, INT_MAX), std::move(done));
}

void TlsLayer::continueRead(void* data, std::size_t size, Completion done) {
  ERR_clear_error();
  const int result = SSL_read(ssl_, data, static_cast<int>(size));
  if (result > 0) {
    // Reading may have produced an answer of TLS's own (a key update); it goes out behind.
    if (!outgoing_.empty()) flush(Completion([](error_code, std::size_t) {}));
    return completeLater(std::move(done), {}, static_cast<std::size_t>(result));
  }
  if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) {
    if (!outgoing_.empty()) flush(Completion([](error_code, std::size_t) {}));
    fillIncoming(
        Completion([this, data, size, done = std::move(done)](error_code ec, std::size_t) mutable {
          // Bytes already at hand are taken inside this call: the result waits its turn.
          if (ec) return completeLater(std::move(done), ec, 0);
          continueRead(data, size, std::move(done));
        }));
    return;
  }
  completeLater(std::move(done), sslError(result), 0);
}

void TlsLayer::writeSome(const void* data, std::size_t size, Completion done) {
  if (size == 0) return completeLater(std::move(done), {}, 0);
  if (sendFailure_) return completeLater(std::move(done), sendFailure_, 0);
  ERR_clear_error();
  const int take = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  const int result = SSL_write(ssl_, data, take);
  if (result <= 0) return completeLater(std::move(done), sslError(result), 0);
  flush(Completion([done = std::move(done), result](error_code ec, std::size_t) mutable {
    std::move(done)(ec, ec ? 0 : static_cast<std::size_t>(result));
  }));
}

void TlsLayer::fillIncoming(Completion next) {
  if (takeFromSocket(next)) return;
  sock_.next_layer().async_wait(GuardedSocket::socket_type::wait_read,
                                [this, next = std::move(next)](error_code ec) mutable {
                                  if (ec) return std::move(next)(ec, 0);
                                  if (!takeFromSocket(next)) fillIncoming(std::move(next));
                                });
}

bool TlsLayer::takeFromSocket(Completion& next) {
  // The buffer exists only from here until OpenSSL has taken its bytes.
  incoming_.reset(new char[kIncomingChunk]);
  error_code ec;
  const std::size_t n =
      sock_.next_layer().read_some(net::buffer(incoming_.get(), kIncomingChunk), ec);
  if (ec == net::error::would_block || ec == net::error::try_again) {
    incoming_.reset();
    return false;  // nothing there yet: wait for it without a buffer
  }
  if (ec || n == 0) {
    incoming_.reset();
    std::move(next)(ec ? ec : error_code(net::error::eof), 0);
    return true;
  }
  incomingAt_ = 0;
  incomingEnd_ = n;
  std::move(next)({}, n);
  return true;
}

void TlsLayer::flush(Completion done) {
  // Bytes being written count as produced, not yet as written.
  if (written_ == produced_) return completeLater(std::move(done), {}, 0);
  if (sendFailure_) return completeLater(std::move(done), sendFailure_, 0);
  flushWaiters_.emplace_back(produced_, std::move(done));
  startSending();
}

void TlsLayer::startSending() {
  if (sendingNow_ || outgoing_.empty()) return;
  sendingNow_ = true;
  sending_.swap(outgoing_);
  net::async_write(sock_, net::buffer(sending_), [this](error_code ec, std::size_t n) {
    sendingNow_ = false;
    written_ += n;
    std::string().swap(sending_);
    if (ec) {
      sendFailure_ = ec;
      std::string().swap(outgoing_);
    }
    auto waiters = std::move(flushWaiters_);
    flushWaiters_.clear();
    for (auto& [upTo, waiter] : waiters) {
      if (ec) {
        waiter(ec, 0);
      } else if (written_ >= upTo) {
        waiter({}, 0);
      } else {
        flushWaiters_.emplace_back(upTo, std::move(waiter));
      }
    }
    if (!ec) startSending();
  });
}

void teardown(boost::beast::role_type role, TlsLayer& s, boost::system::error_code& ec) {
  teardown(role, s.next_layer(), ec);
}

}  // namespace qex::streams
