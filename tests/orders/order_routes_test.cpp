// Each order line's key, run through the route table, sends its own request: a loopback
// exchange records what arrives and refuses it, so every order is proven refused at once.
#include "bridge/orders/order_routes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/exchange/client.h"
#include "tests/exchange/local_server.h"
#include "tests/support/test_keys.h"

namespace qex::orders {
namespace {

// One request as it arrived: method, path, and the parameters of query and body together.
struct Arrived {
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

// A loopback HTTP exchange that records every request and refuses each (400, code -2010).
class RecordingExchange {
 public:
  std::string url() const { return server_.base(); }

  // The requests that arrived since the last call.
  std::vector<Arrived> take() {
    const std::vector<testsrv::Seen> all = server_.seen();
    std::vector<Arrived> out;
    for (; taken_ < all.size(); ++taken_) {
      const testsrv::Seen& seen = all[taken_];
      Arrived arrived;
      arrived.method = seen.method;
      const size_t query = seen.target.find('?');
      arrived.path = seen.target.substr(0, query);
      if (query != std::string::npos) {
        addParams(std::string_view(seen.target).substr(query + 1), arrived.params);
      }
      addParams(seen.body, arrived.params);
      out.push_back(std::move(arrived));
    }
    return out;
  }

 private:
  testsrv::LocalServer server_{[](const testsrv::Seen&) {
    return testsrv::Reply{400, {}, R"({"code":-2010,"msg":"refused"})"};
  }};
  size_t taken_ = 0;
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
    const std::string result = route->operation(*ctx_, state_, line, route->flag).text;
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
