// The listener: HTTP(S) requests to the exchange and control routes, WebSocket streams.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <string>

namespace exsim {

class Sim;
class StreamHub;

// Binds 127.0.0.1:port (0 = any free port) and serves until the io_context stops.
class Server {
 public:
  Server(boost::asio::io_context& io, Sim& sim, StreamHub& hub, boost::asio::ssl::context* tls);
  bool listen(int port, std::string& err);
  int port() const;
  void start();

 private:
  boost::asio::io_context& io_;
  Sim& sim_;
  StreamHub& hub_;
  boost::asio::ssl::context* tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace exsim
