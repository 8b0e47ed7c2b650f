// A small HTTP(S) server on 127.0.0.1 for the exchange client's tests: records every
// request and answers with whatever the test's handler returns. Its Beast code sits in
// local_server.cpp, compiled once for every test that uses it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace testsrv {

struct Seen {
  std::string method;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  // First value of a header, names compared without regard to case; empty if missing.
  std::string header(std::string_view name) const;
  int count(std::string_view name) const;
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
  explicit LocalServer(Handler handler, std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  int port() const;
  std::string base() const;
  std::vector<Seen> seen() const;
  int connections() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace testsrv
