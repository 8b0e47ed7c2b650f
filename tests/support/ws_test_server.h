// A small WebSocket server on 127.0.0.1 for the stream tests, serving both connection forms
// the exchange does: one stream per connection at "<prefix>/ws/<name>", and shared
// connections opened at "<prefix>/stream?streams=<a>/<b>/..." that take more streams by
// SUBSCRIBE, drop them by UNSUBSCRIBE and list them by LIST_SUBSCRIPTIONS, each answered by
// its id; their events go out wrapped as {"stream":<name>,"data":<event>}. Offers per-message
// compression like the exchange does.
//
// A test names a stream by its one-stream address, "<prefix>/ws/<name>" (its "path"),
// whichever form carried it: refusing, counting, sending, pinging and closing reach every
// connection that carries the stream. A refused stream fails an opening that names it
// (HTTP 404) and a SUBSCRIBE that names it (an error answer), as the exchange does.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

class WsTestServer {
 public:
  WsTestServer();
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  int port() const { return port_; }
  // "ws://127.0.0.1:<port>" followed by prefix.
  std::string base(const std::string& prefix) const;

  // The stream is refused in openings and in SUBSCRIBE messages.
  void refuse(const std::string& path);
  // Streams taken so far, in order: each time a connection took one, at its opening or by
  // SUBSCRIBE.
  std::vector<std::string> opened() const;
  // Connections accepted so far, of either form.
  int connections() const;
  // Open connections that carry the stream right now.
  int openCount(const std::string& path) const;
  bool waitOpen(const std::string& path, int count, std::chrono::milliseconds timeout) const;

  // Sends the event to each connection that carries the stream, wrapped on shared ones.
  void sendText(const std::string& path, const std::string& text);
  // What a shared connection sends for the stream's event `data`.
  static std::string wrapped(const std::string& path, const std::string& data);
  void ping(const std::string& path, const std::string& payload);
  void close(const std::string& path);
  // Closes every connection and stops accepting.
  void shutdown();

  std::vector<std::string> pongs() const;
  bool waitPong(const std::string& payload, std::chrono::milliseconds timeout) const;

 private:
  struct Conn;
  void accept();
  void forEach(const std::string& path, std::function<void(const std::shared_ptr<Conn>&)> fn);
  void changed();

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
      io_.get_executor()};
  boost::asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::set<std::string> refused_;
  int connections_ = 0;
  std::vector<std::string> opened_;
  std::vector<std::string> pongs_;
  std::vector<std::shared_ptr<Conn>> conns_;
};
