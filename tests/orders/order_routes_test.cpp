// Each order line's key, run through the route table, sends its own request: a loopback
// exchange records what arrives and refuses it, so every order is proven refused at once.
#include "bridge/orders/order_routes.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/exchange/client.h"
#include "tests/support/test_keys.h"

namespace qex::orders {
namespace {

// One request as it arrived: method, path, and the parameters of query and body together.
struct Seen {
  std::string method;
  std::string path;
  std::map<std::string, std::string> params;
};

void addParams(std::string_view text, std::map<std::string, std::string>& out) {
  while (!text.empty()) {
    const size_t amp = text.find('&');
    const std::string_view pair = text.substr(0, amp);
    const size_t eq = pair.find('=');
    out[std::string(pair.substr(0, eq))] =
        eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
}

// A loopback HTTP exchange that records every request and answers each with a refusal (400,
// code -2010), closing the connection after it.
class RecordingExchange {
 public:
  RecordingExchange() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on a loopback port";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingExchange() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  RecordingExchange(const RecordingExchange&) = delete;
  RecordingExchange& operator=(const RecordingExchange&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Seen> take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(seen_, {});
  }

 private:
  void serve() {
    for (;;) {
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      answer(conn);
      ::close(conn);
    }
  }

  void answer(int conn) {
    std::string in;
    char buf[4096];
    size_t headEnd = std::string::npos;
    size_t bodyLength = 0;
    for (;;) {
      if (headEnd != std::string::npos && in.size() >= headEnd + 4 + bodyLength) break;
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
        const size_t at = in.find("Content-Length: ");
        if (at != std::string::npos && at < headEnd) bodyLength = std::stoul(in.substr(at + 16));
      }
    }
    Seen seen;
    const size_t space = in.find(' ');
    const size_t target = in.find(' ', space + 1);
    seen.method = in.substr(0, space);
    const std::string path = in.substr(space + 1, target - space - 1);
    const size_t query = path.find('?');
    seen.path = path.substr(0, query);
    if (query != std::string::npos)
      addParams(std::string_view(path).substr(query + 1), seen.params);
    addParams(std::string_view(in).substr(headEnd + 4, bodyLength), seen.params);
    {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(std::move(seen));
    }
    const std::string body = R"({"code":-2010,"msg":"refused"})";
    const std::string reply =
        "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class RoutesSent : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string secret =
        testkeys::ed25519Body("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    auto http = std::make_shared<exchange::HttpClient>("", 5000);
    auto client = std::make_shared<exchange::Client>(
        http, exchange_.url(), "k", exchange::wrapPem(secret), exchange::KeyType::ED25519);
    ctx_->Spotclient = ctx_->Futureclient = ctx_->Deleveryclient = client;
    state_.spotBrokerTag = "x-SPOTTEST";
    state_.futuresBrokerTag = "x-FUTTEST0";
  }

  RecordingExchange exchange_;
  std::shared_ptr<Context> ctx_ = std::make_shared<Context>();
  OrderState state_;
};

// Every key of an order line: the request it sends (path, side and the parameters that tell
// the market's way of trading), the order state's broker tag in its client order id, and the
// failure text the terminal is shown. Margin lines carry the borrow marker.
TEST_F(RoutesSent, EachKeySendsItsOwnOrder) {
  struct Case {
    const char* key;
    const char* path;
    const char* side;
    std::map<std::string, std::string> params;  // besides symbol, side and type
    const char* failure;                        // the result's start
  };
  const Case cases[] = {
      {"S_KD", "/api/v3/order", "BUY", {{"quantity", "1"}}, "市价买入失败 SBTCUSDT,"},
      {"S_PD", "/api/v3/order", "SELL", {{"quantity", "1"}}, "市价卖出失败SBTCUSDT"},
      {"CM_KD",
       "/sapi/v1/margin/order",
       "BUY",
       {{"isIsolated", "FALSE"}, {"sideEffectType", "MARGIN_BUY"}, {"quantity", "1"}},
       "开多失败CMBTCUSDT"},
      {"CM_KK",
       "/sapi/v1/margin/order",
       "SELL",
       {{"isIsolated", "FALSE"}, {"sideEffectType", "MARGIN_BUY"}},
       "开空失败CMBTCUSDT"},
      {"CM_PD",
       "/sapi/v1/margin/order",
       "SELL",
       {{"isIsolated", "FALSE"}, {"sideEffectType", "AUTO_REPAY"}},
       "error:CMBTCUSDT"},
      {"CM_PK",
       "/sapi/v1/margin/order",
       "BUY",
       {{"isIsolated", "FALSE"}, {"sideEffectType", "AUTO_REPAY"}},
       "error CMBTCUSDT"},
      {"IM_KD",
       "/sapi/v1/margin/order",
       "BUY",
       {{"isIsolated", "TRUE"}, {"sideEffectType", "MARGIN_BUY"}},
       "开多失败IMBTCUSDT"},
      {"IM_KK",
       "/sapi/v1/margin/order",
       "SELL",
       {{"isIsolated", "TRUE"}, {"sideEffectType", "MARGIN_BUY"}},
       "开空失败IMBTCUSDT"},
      {"IM_PD",
       "/sapi/v1/margin/order",
       "SELL",
       {{"isIsolated", "TRUE"}, {"sideEffectType", "AUTO_REPAY"}},
       "error:IMBTCUSDT"},
      {"IM_PK",
       "/sapi/v1/margin/order",
       "BUY",
       {{"isIsolated", "TRUE"}, {"sideEffectType", "AUTO_REPAY"}},
       "error IMBTCUSDT"},
      {"F_KD", "/fapi/v1/order", "BUY", {{"positionSide", "LONG"}}, "开多error: FBTCUSDT"},
      {"F_PK", "/fapi/v1/order", "BUY", {{"positionSide", "SHORT"}}, "平空error: FBTCUSDT"},
      {"F_KK", "/fapi/v1/order", "SELL", {{"positionSide", "SHORT"}}, "开空error: FBTCUSDT"},
      {"F_PD", "/fapi/v1/order", "SELL", {{"positionSide", "LONG"}}, "平多error: FBTCUSDT"},
      {"D_KD", "/dapi/v1/order", "BUY", {{"positionSide", "LONG"}}, "开多error: DBTCUSDT"},
      {"D_PK", "/dapi/v1/order", "BUY", {{"positionSide", "SHORT"}}, "平空error: DBTCUSDT"},
      {"D_KK", "/dapi/v1/order", "SELL", {{"positionSide", "SHORT"}}, "开空error: DBTCUSDT"},
      {"D_PD", "/dapi/v1/order", "SELL", {{"positionSide", "LONG"}}, "平多error: DBTCUSDT"},
  };
  ASSERT_EQ(routeTable().size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string key = c.key;
    const std::string tag = key.substr(0, key.find('_'));
    const bool margin = tag == "CM" || tag == "IM";
    const std::vector<std::string> line{
        tag, "BTCUSDT", key.substr(key.find('_') + 1), margin ? "*1" : "1", "7", "a"};
    const Route* route = findRoute(key);
    ASSERT_NE(route, nullptr);
    const std::string result = route->operation(*ctx_, state_, line, route->flag);
    EXPECT_EQ(result.rfind(c.failure, 0), 0u) << result;
    EXPECT_NE(result.find("code=-2010"), std::string::npos) << result;

    const auto seen = exchange_.take();
    ASSERT_EQ(seen.size(), 1u) << "a refused order is sent once and never looked up";
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, c.path);
    const auto& p = seen[0].params;
    EXPECT_EQ(p.count("signature"), 1u);
    EXPECT_EQ(p.count("symbol") ? p.at("symbol") : "", "BTCUSDT");
    EXPECT_EQ(p.count("side") ? p.at("side") : "", c.side);
    EXPECT_EQ(p.count("type") ? p.at("type") : "", "MARKET");
    for (const auto& [name, value] : c.params) {
      EXPECT_EQ(p.count(name) ? p.at(name) : "<absent>", value) << name;
    }
    const std::string brokerTag = tag == "S" || margin ? "x-SPOTTEST" : "x-FUTTEST0";
    const std::string id = p.count("newClientOrderId") ? p.at("newClientOrderId") : "";
    EXPECT_EQ(id.substr(0, 10), brokerTag) << id;
  }
}

// The snapshot after a line: each market tag's account, asked for with a signed GET; a
// refused one answers with the snapshot's own error text.
TEST_F(RoutesSent, EachTagRefreshesItsOwnAccount) {
  struct Case {
    const char* tag;
    const char* path;
    const char* failure;
  };
  const Case cases[] = {
      {"S", "/api/v3/account", "CTP#MSG=error in getspotaccount"},
      {"CM", "/sapi/v1/margin/account", "CTP#MSG=error in getmarginaccount"},
      {"IM", "/sapi/v1/margin/isolated/account", "CTP#MSG=error in getisomarginaccount"},
      {"F", "/fapi/v2/account", "CTP#MSG=error in getfutureaccount"},
      {"D", "/dapi/v1/account", "CTP#MSG=error in getdelevery account"},
  };
  ASSERT_EQ(refreshTable().size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const Refresh* refresh = findRefresh(c.tag);
    ASSERT_NE(refresh, nullptr);
    const std::string reply = refresh->operation(*ctx_, {});
    EXPECT_EQ(reply.rfind(std::string(c.failure) + "<APIError> code=-2010", 0), 0u) << reply;
    const auto seen = exchange_.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].params.count("signature"), 1u);
  }
}

TEST(OrderRoutes, OtherKeysNameNothing) {
  for (const char* key : {"S_KK", "S_PK", "s_KD", "S_kd", "S_KD ", " S_KD", "X_KD", "SKD", "", "_",
                          "CM_", "IM_XX", "F-KD", "D_KD_"}) {
    EXPECT_EQ(findRoute(key), nullptr) << '"' << key << '"';
  }
}

TEST(OrderRoutes, OtherTagsRefreshNothing) {
  for (const char* tag : {"s", "X", "", "S ", "SPOT", "M"}) EXPECT_EQ(findRefresh(tag), nullptr);
}

}  // namespace
}  // namespace qex::orders
