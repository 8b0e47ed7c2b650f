#include "tests/exchange/local_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "common/text.h"

namespace testsrv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string Seen::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (qex::sameIgnoringCase(n, name)) return v;
  }
  return {};
}

int Seen::count(std::string_view name) const {
  int c = 0;
  for (const auto& h : headers) c += qex::sameIgnoringCase(h.first, name) ? 1 : 0;
  return c;
}

struct LocalServer::State {
  template <typename Stream>
  struct Session : std::enable_shared_from_this<Session<Stream>> {
    State* server;
    Stream stream;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::response<http::string_body> res;

    template <typename... A>
    Session(State* s, A&&... args) : server(s), stream(std::forward<A>(args)...) {}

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
      Reply reply = server->handler(seen);
      {
        std::lock_guard<std::mutex> g(server->mutex);
        server->seen.push_back(seen);
        if (reply.hang) {
          server->parked.push_back(this->shared_from_this());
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

  State(Handler h, std::shared_ptr<asio::ssl::context> t)
      : handler(std::move(h)), tls(std::move(t)), acceptor(ioc) {}

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      connections++;
      if (tls) {
        auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
            this, std::move(socket), *tls);
        closers.push_back([w = std::weak_ptr(s)] {
          if (auto p = w.lock()) beast::get_lowest_layer(p->stream).close();
        });
        s->stream.async_handshake(asio::ssl::stream_base::server, [s](beast::error_code e) {
          if (!e) s->read();
        });
      } else {
        auto s = std::make_shared<Session<beast::tcp_stream>>(this, std::move(socket));
        closers.push_back([w = std::weak_ptr(s)] {
          if (auto p = w.lock()) p->stream.close();
        });
        s->read();
      }
      accept();
    });
  }

  Handler handler;
  std::shared_ptr<asio::ssl::context> tls;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{
      asio::make_work_guard(ioc)};
  tcp::acceptor acceptor;
  int port = 0;
  std::thread thread;
  std::atomic<int> connections{0};
  std::vector<std::function<void()>> closers;  // io thread only

  mutable std::mutex mutex;
  std::vector<Seen> seen;
  std::vector<std::shared_ptr<void>> parked;  // hanging sessions
};

LocalServer::LocalServer(Handler handler, std::shared_ptr<asio::ssl::context> tls)
    : state_(std::make_unique<State>(std::move(handler), std::move(tls))) {
  State& s = *state_;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  s.acceptor.open(ep.protocol());
  s.acceptor.set_option(asio::socket_base::reuse_address(true));
  s.acceptor.bind(ep);
  s.acceptor.listen();
  s.port = s.acceptor.local_endpoint().port();
  s.accept();
  s.thread = std::thread([&s] { s.ioc.run(); });
}

LocalServer::~LocalServer() {
  State& s = *state_;
  asio::post(s.ioc, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
    for (auto& close : s.closers) close();
  });
  s.work.reset();  // run() ends once every socket is closed and its operations are done
  s.thread.join();
  std::lock_guard<std::mutex> g(s.mutex);
  s.parked.clear();
}

int LocalServer::port() const {
  return state_->port;
}

std::string LocalServer::base() const {
  return std::string(state_->tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(state_->port);
}

std::vector<Seen> LocalServer::seen() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->seen;
}

int LocalServer::connections() const {
  return state_->connections.load();
}

}  // namespace testsrv
