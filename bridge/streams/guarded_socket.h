// The TCP socket under a stream: every write on it must finish within kWriteLimit, and every
// end of the connection within its end limit. A write that hangs (a peer that stopped
// reading) or an end that hangs (a peer that never closes) closes the socket, which fails
// whatever waits on it. The WebSocket layer answers pings from inside its read, so this is
// where the pong's limit is kept; it tears the connection down by itself after a close frame
// or a protocol error, so the teardowns below are where the end's limit is kept. Used on the
// stream's own task only.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <cstdint>
#include <utility>

namespace qex::streams {

// Any write on a stream's socket (a pong above all) must finish within this time.
inline constexpr std::chrono::seconds kWriteLimit{10};

class GuardedSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;
  using lowest_layer_type = socket_type::lowest_layer_type;
  using error_code = boost::system::error_code;

  explicit GuardedSocket(boost::asio::io_context& io) : sock_(io), timer_(io), endTimer_(io) {}

  executor_type get_executor() { return sock_.get_executor(); }
  socket_type& next_layer() { return sock_; }
  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  bool writeTimedOut() const { return writeTimedOut_; }

  // How long the end of the connection may take once it has begun.
  void setEndLimit(std::chrono::milliseconds limit) { endLimit_ = limit; }
  // The connection is ending (a close frame came, or a teardown began): the socket is closed
  // when the end limit has passed since the first call.
  void ending() {
    if (endArmed_) return;
    endArmed_ = true;
    endTimer_.expires_after(endLimit_);
    endTimer_.async_wait([this](error_code ec) {
      if (ec) return;
      error_code ignored;
      sock_.close(ignored);
    });
  }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return sock_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto done, const Buffers& bufs) {
          ++pendingWrites_;
          const uint64_t generation = ++generation_;
          timer_.expires_after(kWriteLimit);
          timer_.async_wait([this, generation](error_code ec) {
            if (ec || generation != generation_ || pendingWrites_ == 0) return;
            writeTimedOut_ = true;
            error_code ignored;
            sock_.close(ignored);
          });
          sock_.async_write_some(
              bufs, [this, done = std::move(done)](error_code ec, std::size_t n) mutable {
                if (--pendingWrites_ == 0) timer_.cancel();
                std::move(done)(ec, n);
              });
        },
        handler, buffers);
  }

 private:
  socket_type sock_;
  boost::asio::steady_timer timer_;
  boost::asio::steady_timer endTimer_;
  std::chrono::milliseconds endLimit_{5000};
  bool endArmed_ = false;
  int pendingWrites_ = 0;
  uint64_t generation_ = 0;
  bool writeTimedOut_ = false;
};

// The WebSocket layer tears the connection down after a close frame and after a protocol
// error. Either teardown is held to the end limit, and reports success however it ended: the
// connection is over either way, and the WebSocket layer then reports what ended it (the close
// frame, the protocol error) rather than how the teardown went.
template <class Handler>
auto endedAnyway(Handler&& handler) {
  return [handler = std::forward<Handler>(handler)](boost::system::error_code) mutable {
    std::move(handler)(boost::system::error_code{});
  };
}

// Closing a plain stream closes the TCP socket underneath.
inline void teardown(boost::beast::role_type role, GuardedSocket& s,
                     boost::system::error_code& ec) {
  boost::beast::websocket::teardown(role, s.next_layer(), ec);
}
template <class Handler>
void async_teardown(boost::beast::role_type role, GuardedSocket& s, Handler&& handler) {
  s.ending();
  boost::beast::websocket::async_teardown(role, s.next_layer(),
                                          endedAnyway(std::forward<Handler>(handler)));
}
// Over TLS the teardown waits for the exchange's TLS close, which may never come.
template <class Handler>
void async_teardown(boost::beast::role_type, boost::asio::ssl::stream<GuardedSocket>& s,
                    Handler&& handler) {
  s.next_layer().ending();
  s.async_shutdown(endedAnyway(std::forward<Handler>(handler)));
}

}  // namespace qex::streams
