#include "bridge/streams/stream_connection.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "bridge/exchange/no_proxy.h"
#include "bridge/streams/guarded_socket.h"
#include "bridge/streams/stream_proxy.h"
#include "bridge/streams/stream_tls.h"
#include "common/text.h"
#include "platform/os.h"

namespace qex::streams {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Streams spend nearly all their life waiting in a read; a small stack keeps a thousand of
// them cheap.
constexpr size_t kTaskStack = 512 * 1024;
// How often a reading stream gives back the stack pages below its read loop.
constexpr std::chrono::seconds kStackReleasePeriod{1};
// How a refused opening request's error begins; the status code follows.
constexpr std::string_view kHandshakeRefused = "websocket handshake refused: HTTP ";

// Stream tasks are detached, so some may still be ending a connection when the process exits.
// The TLS library's exit-time clean-up would take its state from under them and leave the
// thread state of those that end after it unfreed; it is turned off here, before main runs
// and so before the first use of the library. (A no-op in the Windows build's library.)
[[maybe_unused]] const bool kTlsLibraryKeptUntilExit =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

bool isIpLiteral(const std::string& host) {
  error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

namespace {

// Runs the stream's own io_context until `done` is set: each stream is served by one thread
// only, so asynchronous steps read like a sequence and timers still fire between them.
void waitFor(net::io_context& io, const bool& done) {
  while (!done) {
    if (io.run_one() == 0) {
      if (done) break;
      io.restart();
      if (io.run_one() == 0) break;  // nothing left that could finish the step
    }
  }
}

std::string spanText(std::chrono::milliseconds span) {
  return span.count() % 1000 == 0 ? std::to_string(span.count() / 1000) + " s"
                                  : std::to_string(span.count()) + " ms";
}

std::string timeoutText(std::chrono::milliseconds limit, const char* phase) {
  return "opening the stream timed out after " + spanText(limit) + " (" + phase + ")";
}

// Resolves on a task of its own and waits at most until `until`: the system's resolver
// cannot be interrupted, so one still busy then is left to finish alone and its answer is
// dropped. An address literal needs no resolver.
Result<std::vector<tcp::endpoint>> resolveWithin(const std::string& host, const std::string& port,
                                                 const NameResolver& resolve,
                                                 Clock::time_point until, bool& expired) {
  const auto portNumber = static_cast<unsigned short>(parseDecimal(port).value_or(0));
  error_code ec;
  const auto literal = net::ip::make_address(host, ec);
  if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, portNumber)};

  struct Pending {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<Result<std::vector<std::string>>> result;
  };
  auto pending = std::make_shared<Pending>();
  try {
    std::thread([pending, resolve, host, port] {
      Result<std::vector<std::string>> result = fail("resolve " + host + ": no answer");
      try {
        result = resolve(host, port);
      } catch (const std::exception& e) {
        result = fail("resolve " + host + ": " + e.what());
      }
      std::lock_guard<std::mutex> hold(pending->mutex);
      pending->result = std::move(result);
      pending->answered.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("cannot start name resolution: ") + e.what());
  }
  std::unique_lock<std::mutex> hold(pending->mutex);
  if (!pending->answered.wait_until(hold, until, [&] { return pending->result.has_value(); })) {
    expired = true;
    return fail("resolve " + host + ": no answer in time");
  }
  const Result<std::vector<std::string>>& texts = *pending->result;
  if (!texts) return fail(texts.error());
  std::vector<tcp::endpoint> out;
  for (const std::string& text : *texts) {
    const auto address = net::ip::make_address(text, ec);
    if (!ec) out.emplace_back(address, portNumber);
  }
  if (out.empty()) return fail("resolve " + host + ": no usable address");
  return out;
}

template <class WsStream>
class Session final : public StreamConnection {
 public:
  template <class... Args>
  explicit Session(Args&&... args) : ws_(io_, std::forward<Args>(args)...), keepAlive_(io_) {}

  // The TLS settings must outlive the connection's TLS state.
  void keep(std::shared_ptr<ssl::context> tls) { tls_ = std::move(tls); }

  Status open(const StreamAddress& addr, const std::optional<Proxy>& proxy,
              const OpenOptions& options) {
    const auto atLeast1ms = [](std::chrono::milliseconds ms) {
      return ms.count() > 0 ? ms : std::chrono::milliseconds(1);
    };
    keepAliveCheck_ = atLeast1ms(options.keepAliveCheck);
    pingSilenceLimit_ = atLeast1ms(options.pingSilenceLimit);
    closeLimit_ = atLeast1ms(options.closeLimit);
    const Clock::time_point until = Clock::now() + options.limit;
    const std::string& connectHost = proxy ? proxy->host : addr.host;
    const std::string& connectPort = proxy ? proxy->port : addr.port;
    bool expired = false;
    auto addresses = resolveWithin(connectHost, connectPort, options.resolve, until, expired);
    if (expired) return fail(timeoutText(options.limit, "resolve"));
    if (!addresses) return fail(addresses.error());

    net::steady_timer deadline(io_);
    deadline.expires_at(until);
    deadline.async_wait([this, &expired](error_code ec) {
      if (ec) return;
      expired = true;
      error_code ignored;
      beast::get_lowest_layer(ws_).close(ignored);
    });
    const char* phase = "connect";
    Status st = openSteps(addr, proxy, *addresses, phase);
    deadline.cancel();
    bool cancelled = false;
    // Let the cancelled timer's handler run while `expired` is still alive.
    net::post(io_, [&cancelled] { cancelled = true; });
    waitFor(io_, cancelled);
    if (expired) return fail(timeoutText(options.limit, phase));
    return st;
  }

  void run(const MessageHandler& onMessage, const ErrorHandler& onError) override {
    // The opening went deep (certificate checks); reading for the rest of the stream's life
    // does not: the stack pages it touched go back.
    os::releaseUnusedStack();
    Clock::time_point stackReleasedAt = Clock::now();
    lastPing_ = Clock::now();
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) lastPing_ = Clock::now();
      // The WebSocket layer answers a close frame and then waits for the exchange to end the
      // connection (and, over TLS, for its TLS close): neither may keep the stream for long.
      // A protocol error starts the same teardown, held to the same limit (guarded_socket.h).
      if (kind == websocket::frame_type::close) {
        closeFrameSeen_ = true;
        guarded().ending();
      }
    });
    guarded().setEndLimit(closeLimit_);
    // A close this side starts is held to the same limit.
    websocket::stream_base::timeout limits;
    limits.handshake_timeout = closeLimit_;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    armKeepAlive();
    beast::flat_buffer buffer;
    for (;;) {
      buffer.consume(buffer.size());
      bool done = false;
      error_code ec;
      ws_.async_read(buffer, [&](error_code e, std::size_t) {
        ec = e;
        done = true;
      });
      waitFor(io_, done);
      if (!done) ec = net::error::operation_aborted;
      if (ec) {
        onError(describeReadFailure(ec));
        break;
      }
      const std::size_t size = buffer.size();
      buffer.prepare(kMessagePadding);  // keeps the message, makes room after it
      const char* data = static_cast<const char*>(buffer.data().data());
      Status st = onMessage(std::string_view(data, size));
      if (!st.ok()) onError(st.error());
      if (buffer.capacity() > 64 * 1024) buffer.shrink_to_fit();
      // Between events a stream only waits; the deeper pages its handler touched go back,
      // at most once a period, so that a thousand waiting streams do not each keep them.
      if (const auto now = Clock::now(); now - stackReleasedAt >= kStackReleasePeriod) {
        os::releaseUnusedStack();
        stackReleasedAt = now;
      }
    }
    ended_ = true;
    keepAlive_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  void sendAt(Clock::time_point at, std::function<std::string()> compose) override {
    net::post(io_, [this, at, compose = std::move(compose)]() mutable {
      if (ended_) return;
      auto timer = std::make_shared<net::steady_timer>(io_, at);
      timer->async_wait([this, timer, compose = std::move(compose)](error_code ec) {
        if (ec || ended_) return;
        std::string text = compose();
        if (!text.empty()) queueWrite(std::move(text));
      });
    });
  }

  void close(std::string reason) override {
    net::post(io_, [this, reason = std::move(reason)]() mutable { endWith(std::move(reason)); });
  }

 private:
  Status step(const char* name, const char*& phase, error_code ec) {
    phase = name;
    if (ec) return fail(std::string(name) + ": " + ec.message());
    return {};
  }

  Status openSteps(const StreamAddress& addr, const std::optional<Proxy>& proxy,
                   const std::vector<tcp::endpoint>& endpoints, const char*& phase) {
    error_code ec;
    bool done = false;
    phase = "connect";
    net::async_connect(beast::get_lowest_layer(ws_), endpoints,
                       [&](error_code e, const tcp::endpoint&) {
                         ec = e;
                         done = true;
                       });
    waitFor(io_, done);
    if (Status st = step("connect", phase, ec); !st.ok()) return st;
    error_code ignored;
    beast::get_lowest_layer(ws_).set_option(tcp::no_delay(true), ignored);

    if (proxy) {
      if (Status st = tunnel(addr, *proxy, phase); !st.ok()) return st;
    }
    if constexpr (!std::is_same_v<typename WsStream::next_layer_type, GuardedSocket>) {
      if (Status st = tlsHandshake(addr, phase); !st.ok()) return st;
    }

    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    ws_.set_option(pmd);
    ws_.read_message_max(kMaxMessageBytes);
    ws_.auto_fragment(false);

    std::string hostHeader =
        addr.host.find(':') != std::string::npos ? "[" + addr.host + "]" : addr.host;
    const bool defaultPort = addr.port == (addr.tls ? "443" : "80");
    if (!defaultPort) hostHeader += ":" + addr.port;
    websocket::response_type res;
    done = false;
    phase = "websocket handshake";
    ws_.async_handshake(res, hostHeader, addr.target, [&](error_code e) {
      ec = e;
      done = true;
    });
    waitFor(io_, done);
    if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
      return fail(std::string(kHandshakeRefused) + std::to_string(res.result_int()) + " " +
                  std::string(res.reason()));
    }
    return step("websocket handshake", phase, ec);
  }

  Status tunnel(const StreamAddress& addr, const Proxy& proxy, const char*& phase) {
    phase = "proxy";
    auto& sock = beast::get_lowest_layer(ws_);
    std::string authority =
        addr.host.find(':') != std::string::npos ? "[" + addr.host + "]" : addr.host;
    authority += ":" + addr.port;
    http::request<http::empty_body> req{http::verb::connect, authority, 11};
    req.set(http::field::host, authority);
    if (!proxy.credentials.empty()) {
      req.set(http::field::proxy_authorization, proxyAuthorization(proxy));
    }
    bool done = false;
    error_code ec;
    http::async_write(sock, req, [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    waitFor(io_, done);
    if (ec) return fail("proxy " + proxy.host + ": " + ec.message());
    beast::flat_buffer buf;
    http::response_parser<http::empty_body> parser;
    parser.skip(true);  // the answer to CONNECT has no body
    done = false;
    http::async_read_header(sock, buf, parser, [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    waitFor(io_, done);
    if (ec) return fail("proxy " + proxy.host + ": " + ec.message());
    const unsigned status = parser.get().result_int();
    if (status != 200) {
      return fail("proxy " + proxy.host + " refused the tunnel: HTTP " + std::to_string(status));
    }
    return {};
  }

  Status tlsHandshake(const StreamAddress& addr, const char*& phase) {
    phase = "TLS handshake";
    auto& tls = ws_.next_layer();
    SSL* ssl = tls.native_handle();
    SSL_set_msg_callback(ssl, &Session::onTlsMessage);
    SSL_set_msg_callback_arg(ssl, this);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (isIpLiteral(addr.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(param, addr.host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, addr.host.c_str());
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, addr.host.c_str(), 0);
    }
    bool done = false;
    error_code ec;
    tls.async_handshake(ssl::stream_base::client, [&](error_code e) {
      ec = e;
      done = true;
    });
    waitFor(io_, done);
    if (ec) return fail("TLS handshake: " + describeTlsFailure(ssl, ec));
    tlsOpen_ = true;
    return {};
  }

  // Ends the connection from inside its io_context: the pending read fails and run()
  // reports `reason`.
  void endWith(std::string reason) {
    if (ended_ || !endReason_.empty()) return;
    endReason_ = std::move(reason);
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

  // Writes run one at a time, in the order asked for, beside the reading.
  void queueWrite(std::string text) {
    if (ended_) return;
    outbox_.push_back(std::move(text));
    if (outbox_.size() == 1) writeNext();
  }

  void writeNext() {
    ws_.text(true);
    ws_.async_write(net::buffer(outbox_.front()), [this](error_code ec, std::size_t) {
      outbox_.pop_front();
      if (ec) {
        outbox_.clear();
        endWith("write: " + ec.message());
        return;
      }
      if (!outbox_.empty() && !ended_) writeNext();
    });
  }

  // A refused certificate is named by the reason the TLS library found, as the REST side's
  // errors name it.
  static std::string describeTlsFailure(SSL* ssl, error_code ec) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    }
    return ec.message();
  }

  // Sees every TLS message. A server's request to renegotiate (TLS 1.2 and older) is refused
  // by the TLS settings; one TLS library then ends the connection, another only declines and
  // reads on. The stream ends on every platform alike.
  static void onTlsMessage(int writing, int, int contentType, const void* data, size_t size, SSL*,
                           void* arg) {
    if (writing != 0 || contentType != SSL3_RT_HANDSHAKE || size == 0) return;
    if (static_cast<const unsigned char*>(data)[0] != SSL3_MT_HELLO_REQUEST) return;
    auto* self = static_cast<Session*>(arg);
    if (!self->tlsOpen_ || self->renegotiationAsked_) return;
    self->renegotiationAsked_ = true;
    // Inside the TLS library's own call: the socket is closed once it has returned.
    net::post(self->io_, [self] {
      error_code ignored;
      beast::get_lowest_layer(self->ws_).close(ignored);
    });
  }

  void armKeepAlive() {
    keepAlive_.expires_after(keepAliveCheck_);
    keepAlive_.async_wait([this](error_code ec) {
      if (ec) return;
      if (Clock::now() - lastPing_ > pingSilenceLimit_) {
        keepAliveExpired_ = true;
        error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
        return;
      }
      armKeepAlive();
    });
  }

  std::string describeReadFailure(error_code ec) {
    if (!endReason_.empty()) return endReason_;
    // A close frame names the exchange's reason, whether or not the teardown after it ended
    // in time.
    if (ec == websocket::error::closed || closeFrameSeen_) {
      const auto& reason = ws_.reason();
      std::string text = "websocket closed by the exchange: code " + std::to_string(reason.code);
      if (!reason.reason.empty()) text += " " + std::string(reason.reason.c_str());
      return text;
    }
    // A frame the WebSocket layer refused; the teardown after it reports it (guarded_socket.h).
    if (ec == websocket::error::message_too_big) {
      return "message longer than " + std::to_string(kMaxMessageBytes) + " bytes";
    }
    if (ec == websocket::condition::protocol_violation) {
      return "the exchange broke the WebSocket protocol (" + ec.message() + "); connection closed";
    }
    if (keepAliveExpired_) {
      return "keep-alive: no ping from the exchange for more than " + spanText(pingSilenceLimit_) +
             ", connection closed";
    }
    if (guarded().writeTimedOut()) {
      return "write timed out after " + spanText(kWriteLimit) + ", connection closed";
    }
    if (renegotiationAsked_ ||
        lowerAscii(ec.message()).find("renegotiation") != std::string::npos) {
      return "the exchange asked to renegotiate TLS, which is refused; connection closed";
    }
    return "read: " + ec.message();
  }

  GuardedSocket& guarded() {
    if constexpr (std::is_same_v<typename WsStream::next_layer_type, GuardedSocket>) {
      return ws_.next_layer();
    } else {
      return ws_.next_layer().next_layer();
    }
  }

  net::io_context io_{1};
  std::shared_ptr<ssl::context> tls_;
  WsStream ws_;
  net::steady_timer keepAlive_;
  Clock::time_point lastPing_{};
  bool keepAliveExpired_ = false;
  std::deque<std::string> outbox_;  // the write in progress first
  std::string endReason_;           // why the connection was ended from our side
  bool ended_ = false;              // run() has returned
  bool closeFrameSeen_ = false;
  bool tlsOpen_ = false;
  bool renegotiationAsked_ = false;
  std::chrono::milliseconds keepAliveCheck_ = kKeepAliveCheck;
  std::chrono::milliseconds pingSilenceLimit_{60000};
  std::chrono::milliseconds closeLimit_ = kCloseLimit;
};

using PlainStream = websocket::stream<GuardedSocket>;
using TlsStream = websocket::stream<ssl::stream<GuardedSocket>>;

void taskMain(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "stream task ended by an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "stream task ended by an exception\n");
  }
  fn = nullptr;
}

}  // namespace

Result<std::vector<std::string>> systemResolve(const std::string& host, const std::string& port) {
  net::io_context io;
  tcp::resolver resolver(io);
  error_code ec;
  auto results = resolver.resolve(host, port, ec);
  if (ec) return fail("resolve " + host + ": " + ec.message());
  std::vector<std::string> out;
  for (const auto& entry : results) out.push_back(entry.endpoint().address().to_string());
  return out;
}

Result<std::unique_ptr<StreamConnection>> StreamConnection::open(const std::string& url,
                                                                 const OpenOptions& options) {
  auto addr = parseStreamAddress(url);
  if (!addr) return fail(addr.error());
  auto proxy = proxyFromEnvironment(addr->tls, addr->host, addr->port,
                                    [](const char* n) { return std::getenv(n); });
  if (!proxy) return fail(proxy.error());
  try {
    if (addr->tls) {
      auto ctx =
          options.tls ? options.tls->forCaFile(options.caFile) : makeTlsContext(options.caFile);
      if (!ctx) return fail(ctx.error());
      auto session = std::make_unique<Session<TlsStream>>(**ctx);
      session->keep(*ctx);
      if (Status st = session->open(*addr, *proxy, options); !st.ok()) return fail(st.error());
      return std::unique_ptr<StreamConnection>(std::move(session));
    }
    auto session = std::make_unique<Session<PlainStream>>();
    if (Status st = session->open(*addr, *proxy, options); !st.ok()) return fail(st.error());
    return std::unique_ptr<StreamConnection>(std::move(session));
  } catch (const std::exception& e) {
    return fail(std::string("opening the stream failed: ") + e.what());
  }
}

bool refusedAddress(const std::string& openError) {
  if (!openError.starts_with(kHandshakeRefused)) return false;
  const std::string_view code = std::string_view(openError).substr(kHandshakeRefused.size(), 4);
  return code == "400 " || code == "404 ";
}

Status startTask(std::function<void()> fn) {
  Status st = os::startDetachedThread(kTaskStack, [fn = std::move(fn)]() mutable { taskMain(fn); });
  if (!st.ok()) return fail("cannot start the stream task: " + st.error());
  return {};
}

}  // namespace qex::streams
