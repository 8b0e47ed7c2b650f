// TLS between the WebSocket stream and its socket, made to stay small while a stream waits:
// OpenSSL reads and writes through buffers of ours that exist only while bytes pass, and
// releases its own record buffers between records. A stream spends nearly all its life
// waiting for the next event, so it waits for the socket to become readable with no buffer
// at all.
//
// Serves one thread: every operation runs on the io_context the layer was made with. One
// read and one write may be outstanding at a time, as the WebSocket stream requires.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/streams/guarded_socket.h"

namespace qex::streams {

class TlsLayer {
 public:
  using executor_type = GuardedSocket::executor_type;
  using next_layer_type = GuardedSocket;
  using lowest_layer_type = GuardedSocket::lowest_layer_type;
  using error_code = boost::system::error_code;

  // Throws std::runtime_error when OpenSSL cannot make the connection's state.
  TlsLayer(boost::asio::io_context& io, SSL_CTX* ctx);
  ~TlsLayer();
  TlsLayer(const TlsLayer&) = delete;
  TlsLayer& operator=(const TlsLayer&) = delete;

  executor_type get_executor() { return sock_.get_executor(); }
  GuardedSocket& next_layer() { return sock_; }
  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  SSL* native_handle() { return ssl_; }

  // The client handshake; peer checks are set on native_handle() before.
  template <class Handler>
  auto async_handshake(Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(error_code)>(
        [this](auto done) {
          handshake(Completion([done = std::move(done)](error_code ec, std::size_t) mutable {
            std::move(done)(ec);
          }));
        },
        handler);
  }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto done, const Buffers& bufs) {
          const boost::asio::mutable_buffer first =
              firstNonEmpty<boost::asio::mutable_buffer>(bufs);
          readSome(first.data(), first.size(), Completion(std::move(done)));
        },
        handler, buffers);
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto done, const Buffers& bufs) {
          const boost::asio::const_buffer first = firstNonEmpty<boost::asio::const_buffer>(bufs);
          writeSome(first.data(), first.size(), Completion(std::move(done)));
        },
        handler, buffers);
  }

  // Called by OpenSSL through the layer's BIO.
  int takeIncoming(char* out, int size);
  void putOutgoing(const char* data, int size);

 private:
  // A completion handler called once, whatever its type.
  class Completion {
   public:
    Completion() = default;
    template <class F>
    explicit Completion(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
    explicit operator bool() const { return impl_ != nullptr; }
    void operator()(error_code ec, std::size_t n) {
      auto impl = std::move(impl_);
      impl->call(ec, n);
    }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void call(error_code ec, std::size_t n) = 0;
    };
    template <class F>
    struct Impl final : Base {
      explicit Impl(F f) : fn(std::move(f)) {}
      void call(error_code ec, std::size_t n) override { std::move(fn)(ec, n); }
      F fn;
    };
    std::unique_ptr<Base> impl_;
  };

  template <class Buffer, class Buffers>
  static Buffer firstNonEmpty(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  void handshake(Completion done);
  void readSome(void* data, std::size_t size, Completion done);
  void writeSome(const void* data, std::size_t size, Completion done);

  void continueHandshake(Completion done);
  void continueRead(void* data, std::size_t size, Completion done);
  // Takes what the socket holds, waiting first if it holds nothing, then calls next.
  void fillIncoming(Completion next);
  // Takes what the socket holds now and calls next; false when it holds nothing.
  bool takeFromSocket(Completion& next);
  // Writes everything OpenSSL has produced so far, then calls done.
  void flush(Completion done);
  void startSending();
  // Completes on the io_context, never inside the call that started the operation.
  void completeLater(Completion done, error_code ec, std::size_t n);
  error_code sslError(int result);

  GuardedSocket sock_;
  SSL* ssl_ = nullptr;
  // Bytes from the socket that OpenSSL has not taken yet; freed as soon as it has.
  std::unique_ptr<char[]> incoming_;
  std::size_t incomingAt_ = 0;
  std::size_t incomingEnd_ = 0;
  // Bytes OpenSSL produced that wait for the socket, and those being written now.
  std::string outgoing_;
  std::string sending_;
  bool sendingNow_ = false;
  error_code sendFailure_;
  unsigned long long produced_ = 0;  // bytes ever put into outgoing_
  unsigned long long written_ = 0;   // bytes ever written to the socket
  std::vector<std::pair<unsigned long long, Completion>> flushWaiters_;
};

// The WebSocket stream ends a TLS stream by closing its socket: the close handshake has been
// done above, and nothing waits for the peer's TLS close.
void teardown(boost::beast::role_type role, TlsLayer& s, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type role, TlsLayer& s, Handler&& handler) {
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace qex::streams
