#include "tests/support/ws_test_server.h"

#include <simdjson.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cstdio>
#include <deque>
#include <future>
#include <map>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

namespace {

std::string percentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A stream name as an address carries it: bytes outside [A-Za-z0-9_.~@-] percent-encoded.
std::string percentEncode(const std::string& name) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '_' || c == '.' || c == '~' || c == '-' || c == '@') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// The one-stream address that names a stream of the prefix in the tests.
std::string streamPath(const std::string& prefix, const std::string& name) {
  return prefix + "/ws/" + percentEncode(name);
}

// The stream name a one-stream address names.
std::string nameOf(const std::string& path) {
  const size_t at = path.rfind("/ws/");
  return percentDecode(at == std::string::npos ? path : path.substr(at + 4));
}

// What an opening asks for: its form, its prefix and its streams (names, decoded).
struct Opening {
  bool shared = false;
  std::string prefix;
  std::vector<std::string> names;
};

Opening readOpening(const std::string& target) {
  Opening out;
  const size_t q = target.find('?');
  const std::string path = target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : target.substr(q + 1);
  const size_t ws = path.rfind("/ws/");
  if (ws != std::string::npos) {
    out.prefix = path.substr(0, ws);
    out.names.push_back(percentDecode(path.substr(ws + 4)));
    return out;
  }
  out.shared = true;
  const size_t stream = path.rfind("/stream");
  out.prefix = path.substr(0, stream);
  for (size_t at = 0; at < query.size();) {
    const size_t amp = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, amp - at);
    if (pair.rfind("streams=", 0) == 0) {
      const std::string list = pair.substr(8);
      for (size_t from = 0; from <= list.size();) {
        const size_t slash = std::min(list.find('/', from), list.size());
        if (slash > from) out.names.push_back(percentDecode(list.substr(from, slash - from)));
        from = slash + 1;
      }
    }
    at = amp + 1;
  }
  return out;
}

}  // namespace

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
  Opening opening;
  // The streams carried, by path, with their names as the client wrote them. Changed on the
  // server's thread under the server's lock.
  std::map<std::string, std::string> streams;
  std::deque<Out> queue;
  bool writing = false;
  bool open = false;

  void start() {
    auto self = shared_from_this();
    http::async_read(ws.next_layer(), buf, req, [self](error_code ec, std::size_t) {
      if (ec) return;
      self->path = std::string(self->req.target());
      self->opening = readOpening(self->path);

      bool refuse = false;
      {
        std::lock_guard<std::mutex> hold(self->server.mu_);
        for (const std::string& name : self->opening.names) {
          refuse = refuse || self->server.refused_.count(streamPath(self->opening.prefix, name));
        }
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
        if (ec) {
          return;
        }
        self->open = true;
        {
          std::lock_guard<std::mutex> hold(self->server.mu_);
          ++self->server.connections_;
          self->take(self->opening.names);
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
      self->control(beast::buffers_to_string(self->buf.data()));
      self->read();
    });
  }

  // Takes the streams not yet carried; the caller holds the server's lock.
  void take(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      const std::string key = streamPath(opening.prefix, name);
      if (streams.emplace(key, name).second) server.opened_.push_back(key);
    }
  }

  // A control message of a shared connection, answered as the exchange answers it. The
  // answer is queued before the streams show as carried, so that no event a test sends once
  // it sees them can overtake it.
  void control(const std::string& text) {
    simdjson::dom::parser parser;
    simdjson::dom::element doc;
    uint64_t id = 0;
    std::string_view method;
    if (parser.parse(text).get(doc) || doc["id"].get(id) || doc["method"].get(method)) {
      push({Kind::Text, R"({"error":{"code":3,"msg":"Invalid JSON"}})"});
      return;
    }
    const std::string idText = std::to_string(id);
    std::vector<std::string> names;
    simdjson::dom::array params;
    if (doc["params"].get(params) == simdjson::SUCCESS) {
      for (simdjson::dom::element e : params) {
        std::string_view name;
        if (e.get(name) == simdjson::SUCCESS) names.emplace_back(name);
      }
    }
    std::unique_lock<std::mutex> hold(server.mu_);
    if (method == "LIST_SUBSCRIPTIONS") {
      std::string list;
      for (const auto& [key, name] : streams) list += (list.empty() ? "" : ",") + jsonString(name);
      push({Kind::Text, "{\"result\":[" + list + "],\"id\":" + idText + "}"});
      return;
    }
    if (method == "UNSUBSCRIBE") {
      for (const std::string& name : names) streams.erase(streamPath(opening.prefix, name));
    } else if (method == "SUBSCRIBE") {
      for (const std::string& name : names) {
        if (server.refused_.count(streamPath(opening.prefix, name))) {
          push({Kind::Text, R"({"error":{"code":2,"msg":"Invalid request: invalid stream"},"id":)" +
                                idText + "}"});
          return;
        }
      }
      push({Kind::Text, "{\"result\":null,\"id\":" + idText + "}"});
      take(names);
      hold.unlock();
      server.changed();
      return;
    }
    push({Kind::Text, "{\"result\":null,\"id\":" + idText + "}"});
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
  refused_.insert(streamPath(path.substr(0, path.rfind("/ws/")), nameOf(path)));
}

std::vector<std::string> WsTestServer::opened() const {
  std::lock_guard<std::mutex> hold(mu_);
  return opened_;
}

int WsTestServer::openCount(const std::string& path) const {
  std::lock_guard<std::mutex> hold(mu_);
  int n = 0;
  for (auto& c : conns_) n += c->streams.count(path) > 0;
  return n;
}

int WsTestServer::connections() const {
  std::lock_guard<std::mutex> hold(mu_);
  return connections_;
}

std::string WsTestServer::wrapped(const std::string& path, const std::string& data) {
  return "{\"stream\":" + jsonString(nameOf(path)) + ",\"data\":" + data + "}";
}

bool WsTestServer::waitOpen(const std::string& path, int count,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, timeout, [&] {
    int n = 0;
    for (auto& c : conns_) n += c->streams.count(path) > 0;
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
        if (path.empty() || c->streams.count(path)) targets.push_back(c);
      }
    }
    for (auto& c : targets) fn(c);
  });
}

void WsTestServer::sendText(const std::string& path, const std::string& text) {
  forEach(path, [path, text](const std::shared_ptr<Conn>& c) {
    c->push({Conn::Kind::Text, c->opening.shared ? wrapped(path, text) : text});
  });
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
