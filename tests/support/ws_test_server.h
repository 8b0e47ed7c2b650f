// A small WebSocket server on 127.0.0.1 for the stream tests: records which streams were
// opened, can refuse an opening, and sends frames, pings and closes to the open
// connections of one path. Offers per-message compression like the exchange does.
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

  // Openings of this path are answered with HTTP 404.
  void refuse(const std::string& path);
  // Paths of the accepted openings so far, in order.
  std::vector<std::string> opened() const;
  // Open connections of this path right now.
  int openCount(const std::string& path) const;
  bool waitOpen(const std::string& path, int count, std::chrono::milliseconds timeout) const;

  void sendText(const std::string& path, const std::string& text);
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
  std::vector<std::string> opened_;
  std::vector<std::string> pongs_;
  std::vector<std::shared_ptr<Conn>> conns_;
};
