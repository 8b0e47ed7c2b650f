#include "sim/exchange/server.h"

#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <memory>

#include "sim/exchange/sim.h"
#include "sim/exchange/streams.h"

namespace exsim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kIdle = std::chrono::seconds(300);

const char* reason(int status) {
  return http::obsolete_reason(static_cast<http::status>(status)).data();
}

// text as one gzip member (deflate with the gzip wrapper).
std::string gzipText(const std::string& text) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

http::response<http::string_body> toBeast(const HttpResponse& r, unsigned version, bool keep) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), version};
  res.set(http::field::server, "exsim");
  res.set(http::field::content_type, r.contentType);
  for (auto& h : r.headers) res.set(h.first, h.second);
  res.keep_alive(keep);
  res.body() = r.body;
  res.prepare_payload();
  return res;
}

HttpRequest fromBeast(const http::request<http::string_body>& req, bool loopback, uint64_t conn) {
  HttpRequest r;
  r.conn = conn;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.body = req.body();
  r.loopback = loopback;
  for (auto& f : req)
    r.headers.emplace_back(lower(std::string_view(f.name_string().data(), f.name_string().size())),
                           std::string(f.value()));
  return r;
}

template <class Stream>
tcp::socket::lowest_layer_type& socketOf(Stream& s) {
  return beast::get_lowest_layer(s).socket();
}

template <class Stream>
void hardClose(Stream& s) {
  error_code ec;
  socketOf(s).set_option(net::socket_base::linger(true, 0), ec);
  socketOf(s).close(ec);
}

// Writes queued stream output until the connection ends.
template <class WS>
net::awaitable<void> streamWriter(std::shared_ptr<WS> ws, std::shared_ptr<StreamConn> c,
                                  StreamHub& hub) {
  error_code ec;
  for (;;) {
    while (c->queue.empty() && !c->closed && !c->bench) {
      c->wake.expires_at(net::steady_timer::time_point::max());
      co_await c->wake.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    if (c->closed) break;
    Outgoing o;
    if (!c->queue.empty()) {
      o = std::move(c->queue.front());
      c->queue.pop_front();
    } else {
      o.data = c->framed("bench@aggTrade", hub.benchEvent());
    }
    if (o.kind == Outgoing::Text) {
      ws->text(true);
      co_await ws->async_write(net::buffer(o.data), net::redirect_error(net::use_awaitable, ec));
    } else if (o.kind == Outgoing::Ping) {
      co_await ws->async_ping(websocket::ping_data(o.data.substr(0, 125).c_str()),
                              net::redirect_error(net::use_awaitable, ec));
    } else if (o.closeCode == 0) {
      hardClose(beast::get_lowest_layer(*ws));
      break;
    } else {
      co_await ws->async_close(
          websocket::close_reason(static_cast<websocket::close_code>(o.closeCode), o.data),
          net::redirect_error(net::use_awaitable, ec));
      break;
    }
    if (ec) break;
  }
  hub.closed(c);
  if (ec) {
    error_code ignore;
    beast::get_lowest_layer(*ws).socket().close(ignore);
  }
}

template <class Stream>
net::awaitable<void> serveStream(Stream stream, http::request<http::string_body> req, Sim& sim,
                                 StreamHub& hub, HttpRequest logged) {
  // <route>/ws/<name>, <route>/stream?streams=<a>/<b>/...
  const std::optional<StreamRoute> route = routeOf(logged.path, logged.query);
  // An attempt beyond the family's budget is refused at the upgrade, as the exchange does.
  const bool overBudget = route && !hub.admitAttempt(*route);
  const bool tooMany = route && !hub.withinLimit(*route);
  if (!route || overBudget || tooMany || !hub.accepts(*route)) {
    HttpResponse r;
    r.status = overBudget ? 429 : tooMany ? 400 : 404;
    r.contentType = "text/plain";
    r.body = overBudget ? "Too many connection attempts"
             : tooMany  ? "A connection carries at most 1024 streams"
                        : "Not Found";
    sim.journalRecord(logged, r.status);
    auto res = toBeast(r, req.version(), false);
    error_code ec;
    co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    hardClose(stream);
    co_return;
  }
  sim.journalRecord(logged, 101);
  beast::get_lowest_layer(stream).expires_never();
  auto wsp = std::make_shared<websocket::stream<Stream>>(std::move(stream));
  websocket::permessage_deflate pmd;
  pmd.server_enable = true;
  wsp->set_option(pmd);
  wsp->auto_fragment(false);
  wsp->read_message_max(1 << 16);
  websocket::stream_base::timeout to{};
  to.handshake_timeout = std::chrono::seconds(30);
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  wsp->set_option(to);
  wsp->set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "exsim"); }));
  error_code ec;
  co_await wsp->async_accept(req, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;
  auto conn = hub.open(*route);
  // Every message from the client counts against the connection's limit, pings and pongs
  // included; the exchange closes a connection that passes it.
  const Outgoing overLimit{Outgoing::Close, "Too many requests", 1008};
  wsp->control_callback([&hub, conn, overLimit](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++conn->pongs;
    if (kind != websocket::frame_type::close && !hub.countClientMessage(*conn))
      conn->push(overLimit);
  });
  net::co_spawn(co_await net::this_coro::executor, streamWriter(wsp, conn, hub), net::detached);
  beast::flat_buffer buf;
  for (;;) {
    co_await wsp->async_read(buf, net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
    if (hub.countClientMessage(*conn)) {
      hub.clientText(conn, beast::buffers_to_string(buf.data()));
    } else {
      conn->push(overLimit);
    }
    buf.consume(buf.size());
  }
  hub.closed(conn);
}

template <class Stream>
net::awaitable<void> serveHttp(Stream stream, Sim& sim, StreamHub& hub, bool loopback,
                               uint64_t conn) {
  beast::flat_buffer buf;
  error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    parser.header_limit(1 << 16);
    beast::get_lowest_layer(stream).expires_after(kIdle);
    if (buf.size() == 0) {
      sim.idleConnection(conn, [&stream] {
        error_code ignore;
        socketOf(stream).shutdown(tcp::socket::shutdown_send, ignore);
        beast::get_lowest_layer(stream).cancel();
      });
    }
    co_await http::async_read(stream, buf, parser, net::redirect_error(net::use_awaitable, ec));
    sim.busyConnection(conn);
    if (ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::ssl::error::stream_truncated || ec == beast::error::timeout ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted)
      break;
    if (ec) {
      // Not an HTTP request we can read: one error record, then close.
      auto res = toBeast(errorResponse(400, -1000,
                                       "An unknown error occured while processing the "
                                       "request."),
                         11, false);
      co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
      break;
    }
    http::request<http::string_body> req = parser.release();
    HttpRequest hr = fromBeast(req, loopback, conn);
    if (websocket::is_upgrade(req)) {
      co_await serveStream(std::move(stream), std::move(req), sim, hub, std::move(hr));
      co_return;
    }
    bool keep = req.keep_alive();
    HttpResponse r;
    if (hr.path.rfind("/_sim/", 0) == 0) {
      r = sim.handleControl(hr);
    } else {
      if (auto banned = sim.banAnswer(hr.method, hr.path)) {
        // A banned API answers everything the same way, faults and all.
        sim.journalRecord(hr, banned->status);
        auto res = toBeast(*banned, req.version(), keep);
        co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
        if (ec || !keep) break;
        continue;
      }
      std::optional<Fault> f = sim.takeFault(hr);
      // Carried out before the fault shows: the client cannot tell it from one not taken.
      std::optional<HttpResponse> taken;
      const OrderFate* fate = f && f->fate ? &*f->fate : nullptr;
      if (f && f->take) taken = sim.handleApi(hr, fate);
      if (f && f->action == "delay") {
        net::steady_timer t(co_await net::this_coro::executor);
        t.expires_after(std::chrono::milliseconds(f->delayMs));
        co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
      }
      if (f && f->action == "reset") {
        sim.journalRecord(hr, 0);
        hardClose(stream);
        co_return;
      }
      if (f && f->action == "drop") {
        // Taken, then the connection ends in order without a byte of answer.
        sim.journalRecord(hr, 0);
        error_code ignore;
        socketOf(stream).shutdown(tcp::socket::shutdown_send, ignore);
        socketOf(stream).close(ignore);
        co_return;
      }
      if (f && f->action == "hang") {
        sim.journalRecord(hr, 0);
        net::steady_timer t(co_await net::this_coro::executor);
        t.expires_after(std::chrono::minutes(10));
        co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
        hardClose(stream);
        co_return;
      }
      if (f && f->action == "respond") {
        r.status = f->status ? f->status : 200;
        r.body = f->body.value_or("");
        r.contentType = f->contentType.value_or("application/json;charset=UTF-8");
        // A small answer on the wire that unpacks to a huge one: JSON allows trailing blanks.
        if (f->padTo > static_cast<int64_t>(r.body.size())) {
          r.body.append(static_cast<size_t>(f->padTo) - r.body.size(), ' ');
        }
        if (f->gzip) {
          r.body = gzipText(r.body);
          r.headers.emplace_back("Content-Encoding", "gzip");
        }
        if (f->retryAfter) r.headers.emplace_back("Retry-After", *f->retryAfter);
      } else {
        r = taken ? std::move(*taken) : sim.handleApi(hr, fate);
        if (f && f->action == "malformed") {
          r.status = f->status ? f->status : 200;
          r.body = f->body.value_or("{\"code\":0,\"msg\":[1,2");
          if (f->contentType) r.contentType = *f->contentType;
        }
      }
      if (f && f->weight) {
        std::erase_if(r.headers, [](auto& h) {
          return lower(h.first).rfind("x-mbx-used-weight", 0) == 0 ||
                 lower(h.first).rfind("x-sapi-used", 0) == 0;
        });
        r.headers.emplace_back("x-mbx-used-weight", *f->weight);
        r.headers.emplace_back("x-mbx-used-weight-1m", *f->weight);
      }
      sim.journalRecord(hr, r.status);
      if (f && f->action == "truncate") {
        // Full length announced, half the body sent, then the connection drops.
        std::string raw = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) +
                          "\r\nContent-Type: " + r.contentType + "\r\n";
        for (auto& h : r.headers) raw += h.first + ": " + h.second + "\r\n";
        raw += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
        raw += r.body.substr(0, r.body.size() / 2);
        co_await net::async_write(stream, net::buffer(raw),
                                  net::redirect_error(net::use_awaitable, ec));
        hardClose(stream);
        co_return;
      }
    }
    auto res = toBeast(r, req.version(), keep);
    co_await http::async_write(stream, res, net::redirect_error(net::use_awaitable, ec));
    if (ec || !keep) break;
  }
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    co_await stream.async_shutdown(net::redirect_error(net::use_awaitable, ec));
  }
  error_code ignore;
  socketOf(stream).shutdown(tcp::socket::shutdown_both, ignore);
}

net::awaitable<void> session(tcp::socket sock, Sim& sim, StreamHub& hub, net::ssl::context* tls) {
  const uint64_t conn = sim.connectionAccepted();
  error_code ec;
  auto peer = sock.remote_endpoint(ec);
  bool loopback = !ec && peer.address().is_loopback();
  sock.set_option(tcp::no_delay(true), ec);
  if (!tls) {
    co_await serveHttp(beast::tcp_stream(std::move(sock)), sim, hub, loopback, conn);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(sock)), *tls);
  beast::get_lowest_layer(s).expires_after(std::chrono::seconds(30));
  co_await s.async_handshake(net::ssl::stream_base::server,
                             net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;
  sim.handshakeDone();
  co_await serveHttp(std::move(s), sim, hub, loopback, conn);
}

}  // namespace

Server::Server(net::io_context& io, Sim& sim, StreamHub& hub, net::ssl::context* tls)
    : io_(io), sim_(sim), hub_(hub), tls_(tls), acceptor_(io) {}

bool Server::listen(int port, std::string& err) {
  error_code ec;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor_.open(ep.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(ep, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    err = ec.message();
    return false;
  }
  return true;
}

int Server::port() const {
  return acceptor_.local_endpoint().port();
}

void Server::start() {
  net::co_spawn(
      io_,
      [this]() -> net::awaitable<void> {
        for (;;) {
          error_code ec;
          tcp::socket sock =
              co_await acceptor_.async_accept(net::redirect_error(net::use_awaitable, ec));
          if (ec) {
            if (ec == net::error::operation_aborted) co_return;
            continue;
          }
          net::co_spawn(io_, session(std::move(sock), sim_, hub_, tls_), net::detached);
        }
      },
      net::detached);
}

}  // namespace exsim
