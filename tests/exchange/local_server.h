// A small HTTP(S) server on 127.0.0.1 for the exchange client's tests: records every
// request and answers with whatever the test's handler returns.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsrv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct Seen {
  std::string method;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // First value of a header, names compared without regard to case; empty if missing.
  std::string header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (beast::iequals(n, beast::string_view(name.data(), name.size()))) return v;
    }
    return {};
  }
  int count(std::string_view name) const {
    int c = 0;
    for (const auto& h : headers)
      c += beast::iequals(h.first, beast::string_view(name.data(), name.size())) ? 1 : 0;
    return c;
  }
};

struct Reply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body = "{}";
  bool hang = false;  // never answer; keep the connection open
};

using Handler = std::function<Reply(const Seen&)>;

class LocalServer {
 public:
  // tls: a server context to speak HTTPS; null for plain HTTP.
  explicit LocalServer(Handler handler, std::shared_ptr<asio::ssl::context> tls = nullptr)
      : handler_(std::move(handler)), tls_(std::move(tls)), acceptor_(ioc_) {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~LocalServer() {
    asio::post(ioc_, [this] {
      beast::error_code ec;
      acceptor_.close(ec);
      for (auto& close : closers_) close();
    });
    work_.reset();  // run() ends once every socket is closed and its operations are done
    thread_.join();
    std::lock_guard<std::mutex> g(mutex_);
    parked_.clear();
  }

  int port() const { return port_; }
  std::string base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> g(mutex_);
    return seen_;
  }
  int connections() const { return connections_.load(); }

 private:
  template <typename Stream>
  struct Session : std::enable_shared_from_this<Session<Stream>> {
    LocalServer* server;
    Stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::response<http::string_body> res;

    template <typename... A>
    Session(LocalServer* s, A&&... args) : server(s), stream(std::forward<A>(args)...) {}

    void read() {
      req = {};
      http::async_read(stream, buffer, req,
                       [self = this->shared_from_this()](beast::error_code ec, size_t) {
                         if (!ec) self->handle();
                       });
    }

    void handle() {
      Seen seen;
      seen.method = std::string(req.method_string());
      seen.target = std::string(req.target());
      seen.body = req.body();
      for (const auto& f : req) {
        seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      }
      Reply reply = server->handler_(seen);
      {
        std::lock_guard<std::mutex> g(server->mutex_);
        server->seen_.push_back(seen);
        if (reply.hang) {
          server->parked_.push_back(this->shared_from_this());
          return;
        }
      }
      res = {};
      res.version(11);
      res.result(reply.status);
      for (const auto& [n, v] : reply.headers) res.insert(n, v);
      res.set(http::field::content_type, "application/json");
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::async_write(stream, res,
                        [self = this->shared_from_this()](beast::error_code ec, size_t) {
                          if (!ec && self->res.keep_alive()) self->read();
                        });
    }
  };

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      connections_++;
      if (tls_) {
        auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
            this, std::move(socket), *tls_);
        closers_.push_back([w = std::weak_ptr(s)] {
          if (auto p = w.lock()) beast::get_lowest_layer(p->stream).close();
        });
        s->stream.async_handshake(asio::ssl::stream_base::server, [s](beast::error_code e) {
          if (!e) s->read();
        });
      } else {
        auto s = std::make_shared<Session<beast::tcp_stream>>(this, std::move(socket));
        closers_.push_back([w = std::weak_ptr(s)] {
          if (auto p = w.lock()) p->stream.close();
        });
        s->read();
      }
      accept();
    });
  }

  Handler handler_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(ioc_)};
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::vector<std::function<void()>> closers_;  // io thread only

  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  std::vector<std::shared_ptr<void>> parked_;  // hanging sessions
};

}  // namespace testsrv
