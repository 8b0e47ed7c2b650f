#include "tests/support/ws_test_server.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

struct WsTestServer::Conn : std::enable_shared_from_this<WsTestServer::Conn> {
  enum class Kind { Text, Ping, Close };
  struct Out {
    Kind kind;
    std::string data;
  };

  Conn(WsTestServer& s, tcp::socket sock) : server(s), ws(std::move(sock)) {}

  WsTestServer& server;
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  std::string path;
  std::deque<Out> queue;
  bool writing = false;
  bool open = false;

  void start() {
    auto self = shared_from_this();
    http::async_read(ws.next_layer(), buf, req, [self](error_code ec, std::size_t) {
      if (ec) return;
      self->path = std::string(self->req.target());
      bool refuse;
      {
        std::lock_guard<std::mutex> hold(self->server.mu_);
        refuse = self->server.refused_.count(self->path) > 0;
      }
      if (refuse) {
        auto res = std::make_shared<http::response<http::string_body>>(http::status::not_found, 11);
        res->body() = "no such stream";
        res->prepare_payload();
        http::async_write(self->ws.next_layer(), *res, [self, res](error_code, std::size_t) {
          error_code ignored;
          self->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
          self->ws.next_layer().close(ignored);
        });
        return;
      }
      websocket::permessage_deflate pmd;
      pmd.server_enable = true;
      self->ws.set_option(pmd);
      self->ws.read_message_max(64 * 1024 * 1024);
      // The stream owns the callback, so it holds the connection without owning it.
      Conn* conn = self.get();
      self->ws.control_callback([conn](websocket::frame_type kind, beast::string_view data) {
        if (kind != websocket::frame_type::pong) return;
        {
          std::lock_guard<std::mutex> hold(conn->server.mu_);
          conn->server.pongs_.emplace_back(data);
        }
        conn->server.changed();
      });
      self->ws.async_accept(self->req, [self](error_code ec) {
        if (ec) return;
        self->open = true;
        {
          std::lock_guard<std::mutex> hold(self->server.mu_);
          self->server.opened_.push_back(self->path);
          self->server.conns_.push_back(self);
        }
        self->server.changed();
        self->read();
      });
    });
  }

  void read() {
    auto self = shared_from_this();
    buf.consume(buf.size());
    ws.async_read(buf, [self](error_code ec, std::size_t) {
      if (ec) {
        self->finish();
        return;
      }
      self->read();
    });
  }

  void finish() {
    if (!open) return;
    open = false;
    {
      std::lock_guard<std::mutex> hold(server.mu_);
      auto& v = server.conns_;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->get() == this) {
          v.erase(it);
          break;
        }
      }
    }
    server.changed();
  }

  void push(Out o) {
    queue.push_back(std::move(o));
    if (!writing) writeNext();
  }

  void writeNext() {
    if (queue.empty() || !open) {
      writing = false;
      return;
    }
    writing = true;
    auto self = shared_from_this();
    Out o = std::move(queue.front());
    queue.pop_front();
    auto done = [self](error_code ec, std::size_t = 0) {
      if (ec) {
        self->writing = false;
        return;
      }
      self->writeNext();
    };
    switch (o.kind) {
      case Kind::Text: {
        auto text = std::make_shared<std::string>(std::move(o.data));
        ws.text(true);
        ws.async_write(net::buffer(*text),
                       [text, done](error_code ec, std::size_t n) { done(ec, n); });
        break;
      }
      case Kind::Ping:
        ws.async_ping(websocket::ping_data(o.data.c_str()), [done](error_code ec) { done(ec); });
        break;
      case Kind::Close:
        ws.async_close(websocket::close_code::going_away, [done](error_code ec) { done(ec); });
        break;
    }
  }
};

WsTestServer::WsTestServer()
    : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  accept();
  thread_ = std::thread([this] { io_.run(); });
}

WsTestServer::~WsTestServer() {
  shutdown();
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string WsTestServer::base(const std::string& prefix) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + prefix;
}

void WsTestServer::accept() {
  acceptor_.async_accept([this](error_code ec, tcp::socket sock) {
    if (ec) return;
    std::make_shared<Conn>(*this, std::move(sock))->start();
    accept();
  });
}

void WsTestServer::changed() {
  cv_.notify_all();
}

void WsTestServer::refuse(const std::string& path) {
  std::lock_guard<std::mutex> hold(mu_);
  refused_.insert(path);
}

std::vector<std::string> WsTestServer::opened() const {
  std::lock_guard<std::mutex> hold(mu_);
  return opened_;
}

int WsTestServer::openCount(const std::string& path) const {
  std::lock_guard<std::mutex> hold(mu_);
  int n = 0;
  for (auto& c : conns_) n += c->path == path;
  return n;
}

bool WsTestServer::waitOpen(const std::string& path, int count,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, timeout, [&] {
    int n = 0;
    for (auto& c : conns_) n += c->path == path;
    return n >= count;
  });
}

void WsTestServer::forEach(const std::string& path,
                           std::function<void(const std::shared_ptr<Conn>&)> fn) {
  net::post(io_, [this, path, fn] {
    std::vector<std::shared_ptr<Conn>> targets;
    {
      std::lock_guard<std::mutex> hold(mu_);
      for (auto& c : conns_) {
        if (path.empty() || c->path == path) targets.push_back(c);
      }
    }
    for (auto& c : targets) fn(c);
  });
}

void WsTestServer::sendText(const std::string& path, const std::string& text) {
  forEach(path, [text](const std::shared_ptr<Conn>& c) { c->push({Conn::Kind::Text, text}); });
}

void WsTestServer::ping(const std::string& path, const std::string& payload) {
  forEach(path, [payload](const std::shared_ptr<Conn>& c) {
    c->push({Conn::Kind::Ping, payload});
  });
}

void WsTestServer::close(const std::string& path) {
  forEach(path, [](const std::shared_ptr<Conn>& c) { c->push({Conn::Kind::Close, {}}); });
}

void WsTestServer::shutdown() {
  std::promise<void> done;
  auto fut = done.get_future();
  net::post(io_, [this, &done] {
    error_code ignored;
    acceptor_.close(ignored);
    std::vector<std::shared_ptr<Conn>> all;
    {
      std::lock_guard<std::mutex> hold(mu_);
      all = conns_;
    }
    for (auto& c : all) {
      c->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      c->ws.next_layer().close(ignored);
    }
    done.set_value();
  });
  if (fut.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return;
}

std::vector<std::string> WsTestServer::pongs() const {
  std::lock_guard<std::mutex> hold(mu_);
  return pongs_;
}

bool WsTestServer::waitPong(const std::string& payload, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, timeout, [&] {
    for (auto& p : pongs_) {
      if (p == payload) return true;
    }
    return false;
  });
}
