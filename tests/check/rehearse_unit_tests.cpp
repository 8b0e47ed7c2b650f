// The pieces of `vexil --rehearse` that decide without the network: which lines it takes,
// what each becomes as a dry order, which writes its client lets through, whose fault a
// failed answer is, and what the answer watch makes of answers shaped like the exchange's.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/check/answer_watch.h"
#include "bridge/check/demo_orders.h"
#include "bridge/check/dry_orders.h"
#include "bridge/check/faults.h"
#include "bridge/orders/client_order_id.h"
#include "bridge/orders/order_requests.h"
#include "common/text.h"

namespace {

using namespace qex;
using check::Fault;
using check::LineOrigin;

std::string sample(const std::string& name) {
  std::ifstream in(std::string(QEX_EXCHANGE_SAMPLES) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RehearseLines, TakesTheTerminalsFormAndRefusesWhatNoRouteServes) {
  struct Case {
    const char* line;
    const char* refusal;  // empty: taken
  };
  const Case cases[] = {
      {"S,BTCUSDT,KD,0.0002,a,b", ""},
      {"CM,BTCUSDT,KK,*0.001,a,b", ""},
      {"IM,ETHUSDT,PD,0.01", ""},
      {"F,BTCUSDT,PK,0.003,x,y", ""},
      {"D,BTCUSD_PERP,KD,1,x,y", ""},
      {"S,BTCUSDT,KD", "four fields"},
      {"X,BTCUSDT,KD,1", "unknown market X"},
      {"S,BTCUSDT,KK,1", "unknown action KK on S"},
      {"s,BTCUSDT,KD,1", "unknown market s"},
      {"S,,KD,1", "symbol is empty"},
      {"F,BTCUSDT,KD,", "quantity is empty"},
  };
  for (const Case& c : cases) {
    const auto line = check::parseOrderLine(c.line);
    if (std::string(c.refusal).empty()) {
      ASSERT_TRUE(line) << c.line << ": " << line.error();
      EXPECT_EQ(line->text, c.line);
      EXPECT_GE(line->fields.size(), 6u) << c.line;
    } else {
      ASSERT_FALSE(line) << c.line;
      EXPECT_NE(line.error().find(c.refusal), std::string::npos) << c.line << ": " << line.error();
    }
  }
}

// Each line becomes the very request its route's order would carry, at the test-order path;
// margin as the spot order of its side and quantity, the borrow marker gone.
TEST(RehearseDryOrders, EachLineIsItsRoutesOrderAtTheTestPath) {
  struct Case {
    const char* line;
    const char* path;  // empty: no dry order (COIN-M)
    const char* side;
    const char* quantity;
    const char* positionSide;  // empty: none sent
  };
  const Case cases[] = {
      {"S,BTCUSDT,KD,0.0002,a,b", "/api/v3/order/test", "BUY", "0.0002", ""},
      {"S,BTCUSDT,PD,0.0002,a,b", "/api/v3/order/test", "SELL", "0.0002", ""},
      {"CM,BTCUSDT,KK,*0.001,a,b", "/api/v3/order/test", "SELL", "0.001", ""},
      {"IM,BTCUSDT,PK,*0.001,a,b", "/api/v3/order/test", "BUY", "0.001", ""},
      {"F,BTCUSDT,KD,0.003,a,b", "/fapi/v1/order/test", "BUY", "0.003", "LONG"},
      {"F,BTCUSDT,PD,0.003,a,b", "/fapi/v1/order/test", "SELL", "0.003", "LONG"},
      {"D,BTCUSD_PERP,KD,1,a,b", "", "", "", ""},
  };
  orders::OrderState state;
  for (const Case& c : cases) {
    const auto line = check::parseOrderLine(c.line);
    ASSERT_TRUE(line) << c.line;
    const auto dry = check::dryOrderFor(*line, state);
    ASSERT_TRUE(dry) << c.line << ": " << dry.error();
    if (std::string(c.path).empty()) {
      EXPECT_FALSE(dry->has_value()) << c.line;
      continue;
    }
    ASSERT_TRUE(dry->has_value()) << c.line;
    const exchange::Request& r = **dry;
    EXPECT_EQ(r.method, "POST") << c.line;
    EXPECT_EQ(r.path, c.path) << c.line;
    EXPECT_EQ(r.auth, exchange::Auth::Signed) << c.line;
    EXPECT_TRUE(r.formBody) << c.line;
    EXPECT_EQ(orders::paramOf(r, "symbol"), line->fields[1]) << c.line;
    EXPECT_EQ(orders::paramOf(r, "side"), c.side) << c.line;
    EXPECT_EQ(orders::paramOf(r, "type"), "MARKET") << c.line;
    EXPECT_EQ(orders::paramOf(r, "quantity"), c.quantity) << c.line;
    EXPECT_EQ(orders::paramOf(r, "positionSide"), c.positionSide) << c.line;
    EXPECT_FALSE(orders::paramOf(r, "newClientOrderId").empty()) << c.line;
    // A margin line carries nothing of margin: the spot order is what the exchange validates.
    EXPECT_EQ(orders::paramOf(r, "sideEffectType"), "") << c.line;
    EXPECT_EQ(orders::paramOf(r, "isIsolated"), "") << c.line;
  }
}

// The dry sender knows the two test-order paths alone.
TEST(RehearseDryOrders, TheDrySenderRefusesEveryOtherRequest) {
  for (const char* path : {"/sapi/v1/margin/order", "/dapi/v1/order", "/sapi/v1/asset/transfer",
                           "/sapi/v1/asset/dust", "/api/v3/order/test"}) {
    const auto dry = check::dryRequest(orders::signedPost(path, {}));
    ASSERT_FALSE(dry) << path;
    EXPECT_EQ(dry.error().rfind(check::kWriteRefused, 0), 0u) << dry.error();
  }
  EXPECT_EQ(check::dryRequest(orders::signedPost("/fapi/v1/order", {}))->path,
            "/fapi/v1/order/test");
}

TEST(RehearseWriteGuard, OnlyTheTestOrdersAndTheDustLookUpMayWrite) {
  struct Case {
    const char* method;
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"POST", "/api/v3/order", false},
      {"POST", "/sapi/v1/margin/order", false},
      {"POST", "/fapi/v1/order", false},
      {"POST", "/dapi/v1/order", false},
      {"POST", "/sapi/v1/asset/transfer", false},
      {"POST", "/sapi/v1/asset/dust", false},
      {"POST", "/fapi/v1/positionSide/dual", false},
      {"DELETE", "/api/v3/order", false},
      {"PUT", "/fapi/v1/order", false},
      {"DELETE", "/api/v3/order/test", false},
      {"POST", "/api/v3/order/test", true},
      {"POST", "/fapi/v1/order/test", true},
      {"POST", "/sapi/v1/asset/dust-btc", true},
      {"GET", "/api/v3/order", true},
      {"GET", "/sapi/v1/margin/account", true},
  };
  for (const Case& c : cases) {
    const std::string url = std::string("https://127.0.0.1:9/") + (c.path + 1) + "?a=1";
    const auto refusal = check::refuseWrite(c.method, url);
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.method << " " << c.path;
    if (refusal) {
      EXPECT_NE(refusal->find(c.path), std::string::npos) << *refusal;
    }
  }
}

TEST(RehearsePicks, AQuantityAboveTheMinimumsOnTheStep) {
  struct Case {
    const char* minQty;
    const char* step;
    const char* minNotional;
    const char* price;
    const char* quantity;
  };
  const Case cases[] = {
      // 1.2 x max(0.00001, 5 / 50000 = 0.0001) = 0.00012
      {"0.00001000", "0.00001000", "5.00000000", "50000.00", "0.00012"},
      // 1.2 x max(0.001, 100 / 60000 = 0.00167) = 0.002, on the step
      {"0.001", "0.001", "100", "60000.0", "0.002"},
      // the minimum quantity is the larger: 1.2 x 0.01 = 0.012, rounded up to 0.02
      {"0.01", "0.01", "1", "60000", "0.02"},
      // COIN-M: contracts, no notional: 1.2 x 1 = 2 contracts
      {"1", "1", "", "60000", "2"},
  };
  for (const Case& c : cases) {
    const auto q = check::pickedQuantity(c.minQty, c.step, c.minNotional, c.price);
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ(*q, c.quantity) << c.minQty << " " << c.step << " " << c.minNotional;
  }
  EXPECT_FALSE(check::pickedQuantity("0.001", "0", "5", "100"));
  EXPECT_FALSE(check::pickedQuantity("0.001", "0.001", "5", "n/a"));
}

exchange::Sent answered(long status, std::string body, std::string error = {}) {
  exchange::Sent s;
  s.delivery = exchange::Delivery::Answered;
  s.status = status;
  s.body = std::move(body);
  s.error = std::move(error);
  return s;
}

exchange::Sent refusedWith(int code, const std::string& msg, long status = 400) {
  return answered(status, "{}", "<APIError> code=" + std::to_string(code) + ", msg=" + msg);
}

// A failed answer and whose fault it is, as the row's verdict says it.
TEST(RehearseFaults, EachFailureNamesWhoseFaultItIs) {
  struct Case {
    const char* what;
    exchange::Sent sent;
    const char* path;
    LineOrigin origin;
    const char* verdict;
  };
  const std::vector<Case> cases = {
      {"the key refused",
       refusedWith(-2015, "Invalid API-key, IP, or permissions for action.", 401),
       "/api/v3/order/test", LineOrigin::Given, "fails: your set-up (the key refused)"},
      {"the signature refused", refusedWith(-1022, "Signature for this request is not valid."),
       "/api/v3/account", LineOrigin::None, "fails: your set-up (the key refused)"},
      {"one-way mode", refusedWith(-4061, "Order's position side does not match user's setting."),
       "/fapi/v1/order/test", LineOrigin::Given, "fails: your set-up (one-way position mode)"},
      {"the clock", refusedWith(-1021, "Timestamp for this request is outside of the recvWindow."),
       "/fapi/v2/account", LineOrigin::None, "fails: your set-up (the clock)"},
      {"a filter the trader's line breaks", refusedWith(-1013, "Filter failure: NOTIONAL"),
       "/api/v3/order/test", LineOrigin::Given,
       "fails: your set-up (a filter or value your line breaks)"},
      {"a filter vexil's pick breaks",
       refusedWith(-4164, "Order's notional must be no smaller than 100"), "/fapi/v1/order/test",
       LineOrigin::Picked, "fails: vexil (a filter the line vexil picked breaks)"},
      {"a 5XX",
       answered(502, "<html>Bad Gateway</html>", "<APIError> rsp=<html>Bad Gateway</html>"),
       "/api/v3/klines", LineOrigin::None, "fails: the exchange (HTTP 502)"},
      {"maintenance", refusedWith(-1001, "System is under maintenance."), "/api/v3/account",
       LineOrigin::None, "fails: the exchange (busy or in maintenance)"},
      {"an answer missing a field vexil reads",
       answered(200, R"({"makerCommission":15,"takerCommission":15,"canTrade":true})"),
       "/api/v3/account", LineOrigin::None, "fails: vexil (an answer vexil cannot read)"},
      {"a write the rehearsal refused",
       [] {
         exchange::Sent s;
         s.error = std::string(check::kWriteRefused) + ": POST /api/v3/order";
         return s;
       }(),
       "/api/v3/order", LineOrigin::Given, "fails: vexil (a write it must not send)"},
  };
  for (const Case& c : cases) {
    exchange::Request request;
    request.method = std::string(c.path).find("/test") != std::string::npos ? "POST" : "GET";
    request.path = c.path;
    std::string detail;
    const auto failure =
        check::judgeAnswer(c.sent, request, "https://127.0.0.1:9", c.origin, detail);
    ASSERT_TRUE(failure) << c.what;
    EXPECT_EQ(check::failsText(*failure), c.verdict) << c.what << ": " << detail;
    EXPECT_FALSE(failure->hint.empty()) << c.what;
    EXPECT_FALSE(detail.empty()) << c.what;
  }
  // Only the exchange's own trouble is worth a second try of a read.
  exchange::Request read;
  read.path = "/api/v3/klines";
  std::string detail;
  EXPECT_TRUE(check::worthRetry(*check::judgeAnswer(answered(503, "", "<APIError> rsp="), read, "",
                                                    LineOrigin::None, detail)));
  EXPECT_FALSE(check::worthRetry(
      *check::judgeAnswer(refusedWith(-2015, "x", 401), read, "", LineOrigin::None, detail)));
}

// Answers shaped like the real exchange's hold every field vexil reads; one without a field,
// or with one of another kind, is named with its path and place.
TEST(RehearseWatch, RealShapedAnswersPassAndAChangedOneIsNamed) {
  struct Case {
    const char* method;
    const char* path;
    const char* file;
  };
  const Case cases[] = {
      {"GET", "/api/v3/account", "api_v3_account.json"},
      {"GET", "/fapi/v2/account", "fapi_v2_account.json"},
      {"GET", "/dapi/v1/account", "dapi_v1_account.json"},
      {"GET", "/sapi/v1/margin/account", "sapi_v1_margin_account.json"},
      {"GET", "/sapi/v1/margin/isolated/account", "sapi_v1_margin_isolated_account.json"},
      {"GET", "/sapi/v1/asset/wallet/balance", "sapi_v1_asset_wallet_balance.json"},
      {"GET", "/sapi/v1/margin/allPairs", "sapi_v1_margin_allPairs.json"},
      {"GET", "/api/v3/ticker/price", "api_v3_ticker_price.json"},
      {"GET", "/fapi/v2/ticker/price", "fapi_v2_ticker_price.json"},
      {"GET", "/dapi/v1/ticker/price", "dapi_v1_ticker_price.json"},
      {"GET", "/api/v3/exchangeInfo", "api_v3_exchangeInfo.json"},
      {"GET", "/fapi/v1/exchangeInfo", "fapi_v1_exchangeInfo.json"},
      {"GET", "/dapi/v1/exchangeInfo", "dapi_v1_exchangeInfo.json"},
      {"GET", "/sapi/v1/account/apiRestrictions", "sapi_v1_account_apiRestrictions.json"},
      {"GET", "/fapi/v1/positionSide/dual", "fapi_v1_positionSide_dual.json"},
      {"POST", "/api/v3/order/test", "api_v3_order_test.json"},
      {"POST", "/fapi/v1/order/test", "fapi_v1_order_test.json"},
      {"POST", "/sapi/v1/asset/dust-btc", "sapi_v1_asset_dust_btc.json"},
  };
  for (const Case& c : cases) {
    const std::string body = sample(c.file);
    ASSERT_FALSE(body.empty()) << c.file;
    const auto problems = check::watchAnswer(c.method, c.path, body);
    EXPECT_TRUE(problems.empty()) << c.file << ": " << (problems.empty() ? "" : problems.front());
    // Names only, never a value.
    EXPECT_EQ(check::fieldNames(body).find('"'), std::string::npos) << c.file;
  }

  std::string account = sample("api_v3_account.json");
  const size_t free = account.find("\"free\"");
  ASSERT_NE(free, std::string::npos);
  account.replace(free, 6, "\"frei\"");
  auto problems = check::watchAnswer("GET", "/api/v3/account", account);
  ASSERT_FALSE(problems.empty());
  EXPECT_EQ(problems.front(), "balances[0].free is missing");

  problems =
      check::watchAnswer("GET", "/fapi/v1/positionSide/dual", R"({"dualSidePosition":"true"})");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems.front(), "dualSidePosition is a text, vexil reads a flag");

  problems = check::watchAnswer("GET", "/api/v3/klines", R"([[1,"1","2","0.5","1.5","10"]])");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems.front(), "[0] is not a kline of at least 7 values");

  problems = check::watchAnswer(
      "GET", "/fapi/v1/exchangeInfo",
      R"({"symbols":[{"symbol":"BTCUSDT","baseAsset":"BTC","quoteAsset":"USDT","filters":[{"filterType":"LOT_SIZE","minQty":"0.001","maxQty":"1000"}]}]})");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems.front(), "symbols[0].filters[0].stepSize is missing");
  // What vexil reads nothing of is not watched.
  EXPECT_TRUE(check::watchAnswer("GET", "/api/v3/ping", "not json").empty());
}

}  // namespace

namespace demo_orders {

// Real demo orders go to a REST host of the demo column or to the loopback, never to a host
// that only looks like one.
TEST(RehearseDemoOrders, OnlyDemoHostsAndTheLoopbackTakeOrders) {
  struct Case {
    const char* base;
    bool demo;
  };
  const Case cases[] = {
      {"https://demo-api.binance.com", true},
      {"https://DEMO-FAPI.binance.com:443", true},
      {"https://127.0.0.1:8443", true},
      {"http://localhost:9000", true},
      {"https://[::1]:8443", true},
      {"https://api.binance.com", false},
      {"https://fapi.binance.com", false},
      {"https://demo-api.binance.com.example.net", false},
      {"https://demo-api.binance.com@api.binance.com", false},
      {"https://127.0.0.1.example.net", false},
      {"https://128.0.0.1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qex::check::isDemoOrderHost(c.base), c.demo) << c.base;
  }
  EXPECT_EQ(qex::check::demoOrderRefusal("spot", "https://api.binance.com/"),
            "not run: [endpoints] spot= names api.binance.com, which is not a demo address");
  // A key pasted as an address is never quoted: the row names no such host.
  const std::string pasted = "MC4CAQAwBQYDK2VwBCIEIHnUO1gg4lmQ2BEdIPbWw2J1aX0sW8z";
  const std::string row =
      qex::check::demoOrderRefusal("futures", "https://" + pasted + "/x").value_or("");
  EXPECT_EQ(row,
            "not run: [endpoints] futures= names a host not shown (it may be part of a key), "
            "which is not a demo address");
  EXPECT_EQ(row.find(qex::lowerAscii(pasted).substr(0, 12)), std::string::npos);
  EXPECT_EQ(qex::check::demoOrderRefusal("spot", ""),
            "not run: [endpoints] spot= names no host, which is not a demo address");
  // The write guard: real orders to a demo address pass, to any other address they do not;
  // every other write stays refused.
  EXPECT_FALSE(qex::check::refuseDemoWrite("POST", "https://demo-fapi.binance.com/fapi/v1/order"));
  EXPECT_TRUE(qex::check::refuseDemoWrite("POST", "https://fapi.binance.com/fapi/v1/order"));
  EXPECT_TRUE(
      qex::check::refuseDemoWrite("POST", "https://demo-api.binance.com/sapi/v1/margin/order"));
  EXPECT_TRUE(qex::check::refuseDemoWrite("DELETE", "https://demo-api.binance.com/api/v3/order"));
}

// The close sells or closes what the open filled, less the commission paid in the base asset,
// rounded down to the step.
TEST(RehearseDemoOrders, TheCloseIsTheFillLessBaseCommissionOnTheStep) {
  struct Case {
    const char* executed;
    double commission;
    const char* step;
    const char* close;
  };
  const Case cases[] = {
      {"0.00014000", 0.00000014, "0.00001000", "0.00013"},
      {"0.003", 0, "0.001", "0.003"},
      {"1", 0, "1", "1"},
      {"0.00001", 0.00000001, "0.00001", "0.00000"},
      {"0.5", 0.6, "0.1", "0.0"},
  };
  for (const Case& c : cases) {
    const auto close = qex::check::closeQuantity(c.executed, c.commission, c.step);
    ASSERT_TRUE(close) << close.error();
    EXPECT_EQ(*close, c.close) << c.executed;
  }
  EXPECT_FALSE(qex::check::closeQuantity("abc", 0, "0.1"));
  EXPECT_FALSE(qex::check::closeQuantity("1", 0, "0"));

  const std::string full =
      R"({"orderId":1,"status":"FILLED","executedQty":"0.002","fills":[)"
      R"({"price":"1","qty":"0.001","commission":"0.000001","commissionAsset":"BTC"},)"
      R"({"price":"1","qty":"0.001","commission":"0.000001","commissionAsset":"BTC"},)"
      R"({"price":"1","qty":"0","commission":"0.5","commissionAsset":"BNB"}]})";
  const auto paid = qex::check::commissionIn(full, "BTC");
  ASSERT_TRUE(paid) << paid.error();
  EXPECT_DOUBLE_EQ(*paid, 0.000002);
  const auto none = qex::check::commissionIn(R"({"orderId":1})", "BTC");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, 0.0);
  EXPECT_FALSE(qex::check::commissionIn(R"({"fills":[{"commission":"x"}]})", "BTC"));
  EXPECT_FALSE(qex::check::commissionIn("not json", "BTC"));
}

}  // namespace demo_orders
