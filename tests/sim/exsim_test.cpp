// The exchange simulator over real sockets and TLS: signatures, klines, orders, controls,
// streams.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/exsim_harness.h"
#include "tests/support/sim_client.h"

namespace {

simdjson::dom::element parse(simdjson::dom::parser& p, const std::string& text) {
  simdjson::dom::element e;
  auto err = p.parse(text).get(e);
  EXPECT_EQ(err, simdjson::SUCCESS) << text;
  return e;
}

int64_t code(const HttpAnswer& a) {
  simdjson::dom::parser p;
  simdjson::dom::element e;
  if (p.parse(a.body).get(e) != simdjson::SUCCESS) return 0;
  int64_t c = 0;
  if (e["code"].get(c) != simdjson::SUCCESS) return 0;
  return c;
}

std::string text(simdjson::dom::element e, const char* key) {
  std::string_view v;
  if (e[key].get(v) != simdjson::SUCCESS) return "<missing " + std::string(key) + ">";
  return std::string(v);
}

double num(simdjson::dom::element e, const char* key) {
  return std::stod(text(e, key));
}

class Exsim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new ExsimProcess();
    client_ = new SimClient(*sim_);
  }
  static void TearDownTestSuite() {
    delete client_;
    delete sim_;
  }
  void SetUp() override { sim_->reset(); }

  static ExsimProcess* sim_;
  static SimClient* client_;
};
ExsimProcess* Exsim::sim_ = nullptr;
SimClient* Exsim::client_ = nullptr;

TEST_F(Exsim, WritesAUsableConfig) {
  std::string ini = sim_->configValue("apikey");
  EXPECT_EQ(ini.size(), 64u);
  EXPECT_LT(sim_->configValue("secretkey").size(), 200u);  // Ed25519 by default
  EXPECT_EQ(sim_->configValue("ca_file"), "sim-ca.pem");
  EXPECT_EQ(sim_->configValue("spot_stream"), sim_->streamBase() + "/spot");
}

TEST_F(Exsim, SignatureChecks) {
  const std::string q = "timestamp=" + std::to_string(nowMs());
  struct Case {
    const char* name;
    HttpAnswer answer;
    long status;
    int64_t code;
  };
  std::string tampered = q + "&signature=" + urlEncode(client_->sign(q + "&x=1"));
  std::string good = q + "&signature=" + urlEncode(client_->sign(q));
  std::string otherKey(64, 'A');
  Case cases[] = {
      {"good", client_->signedCall("GET", "/api/v3/account", ""), 200, 0},
      {"tampered", client_->call("GET", "/api/v3/account", tampered, "", client_->apiKey()), 400,
       -1022},
      {"stale", client_->signedCall("GET", "/api/v3/account", "", "", -60000), 400, -1021},
      {"ahead", client_->signedCall("GET", "/api/v3/account", "", "", 30000), 400, -1021},
      {"unknown key", client_->call("GET", "/api/v3/account", good, "", otherKey), 401, -2015},
      {"malformed key", client_->call("GET", "/api/v3/account", good, "", "short"), 401, -2014},
      {"no signature", client_->call("GET", "/api/v3/account", q, "", client_->apiKey()), 400,
       -1102},
      {"body signed too",
       client_->signedCall("POST", "/api/v3/order", "",
                           "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.001"),
       200, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer.status, c.status) << c.answer.body;
    EXPECT_EQ(code(c.answer), c.code) << c.answer.body;
  }
  // A body changed after signing is refused.
  std::string body = "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.001";
  std::string sq = "timestamp=" + std::to_string(nowMs());
  sq += "&signature=" + urlEncode(client_->sign(sq + body));
  auto changed =
      client_->call("POST", "/api/v3/order", sq,
                    "symbol=BTCUSDT&side=BUY&type=MARKET&quantity=0.002", client_->apiKey());
  EXPECT_EQ(code(changed), -1022);
}

TEST_F(Exsim, ClockShiftMovesTheRecvWindow) {
  sim_->control("POST", "/_sim/clock", "{\"offsetMs\":-20000}");
  EXPECT_EQ(code(client_->signedCall("GET", "/api/v3/account", "")), -1021);
  EXPECT_EQ(client_->signedCall("GET", "/api/v3/account", "", "", -20000).status, 200);
}

TEST(ExsimRsa, AcceptsRsaSignatures) {
  ExsimProcess sim(ExsimOptions{.plain = true, .rsa = true, .streamRate = 0, .extraArgs = {}});
  SimClient client(sim);
  EXPECT_GE(sim.configValue("secretkey").size(), 200u);
  auto a = client.signedCall("GET", "/fapi/v2/account", "");
  EXPECT_EQ(a.status, 200) << a.body;
  auto bad = client.signedCall("GET", "/fapi/v2/account", "recvWindow=5000");
  EXPECT_EQ(bad.status, 200) << bad.body;
}

TEST_F(Exsim, KlineWindows) {
  simdjson::dom::parser p;
  int64_t end = nowMs() - 3600 * 1000;
  struct Case {
    const char* path;
    std::string query;
    size_t count;
    int64_t step;
  };
  Case cases[] = {
      {"/api/v3/klines", "symbol=BTCUSDT&interval=1m&limit=5&endTime=" + std::to_string(end), 5,
       60000},
      {"/api/v3/klines", "symbol=BTCUSDT&interval=1h", 500, 3600000},
      {"/api/v3/klines", "symbol=BTCUSDT&interval=1s&limit=1000", 1000, 1000},
      {"/api/v3/klines", "symbol=BTCUSDT&interval=5m&limit=5000", 1000, 300000},
      {"/fapi/v1/klines", "symbol=BTCUSDT&interval=15m&limit=1500", 1500, 900000},
      {"/dapi/v1/klines", "symbol=BTCUSD_PERP&interval=1d&limit=7", 7, 86400000},
      {"/api/v3/klines", "symbol=TINYUSDT&interval=1m&limit=500", 100, 60000},
      {"/api/v3/klines", "symbol=TINYUSDT&interval=1M&limit=1000", 100, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = client_->get(c.path, c.query);
    ASSERT_EQ(a.status, 200) << a.body;
    simdjson::dom::array arr;
    ASSERT_EQ(parse(p, a.body).get(arr), simdjson::SUCCESS);
    ASSERT_EQ(arr.size(), c.count);
    int64_t prevOpen = -1;
    for (auto k : arr) {
      simdjson::dom::array f;
      ASSERT_EQ(k.get(f), simdjson::SUCCESS);
      ASSERT_EQ(f.size(), 12u);
      int64_t open = f.at(0).get_int64().value(), close = f.at(6).get_int64().value();
      EXPECT_GT(close, open);
      if (prevOpen >= 0) {
        EXPECT_GT(open, prevOpen);  // oldest first
        if (c.step) {
          EXPECT_EQ(open - prevOpen, c.step);
        }
      }
      if (c.step) {
        EXPECT_EQ(close, open + c.step - 1);
      }
      double hi = std::stod(std::string(f.at(2).get_string().value()));
      double lo = std::stod(std::string(f.at(3).get_string().value()));
      EXPECT_GE(hi, lo);
      prevOpen = open;
    }
    if (c.query.find("endTime") != std::string::npos) {
      EXPECT_LE(prevOpen, end);
      EXPECT_GT(prevOpen + 60000, end);  // the newest kline opening at or before endTime
    }
  }
  // Spot prices keep eight decimals.
  auto first = client_->get("/api/v3/klines", "symbol=BTCUSDT&interval=1m&limit=1");
  EXPECT_NE(first.body.find("."), std::string::npos);
  auto e = parse(p, first.body);
  std::string open(e.at(0).at(1).get_string().value());
  EXPECT_EQ(open.size() - open.find('.') - 1, 8u) << open;

  // Paging past the start of a short history gives nothing.
  auto tiny = client_->get("/api/v3/klines", "symbol=TINYUSDT&interval=1m&limit=500");
  int64_t oldest = parse(p, tiny.body).at(0).at(0).get_int64().value();
  auto before = client_->get("/api/v3/klines", "symbol=TINYUSDT&interval=1m&limit=500&endTime=" +
                                                   std::to_string(oldest - 1));
  EXPECT_EQ(before.body, "[]");

  // The same window asked twice gives the same klines.
  std::string q = "symbol=ETHUSDT&interval=1h&limit=3&endTime=" + std::to_string(end);
  EXPECT_EQ(client_->get("/api/v3/klines", q).body, client_->get("/api/v3/klines", q).body);

  struct Bad {
    const char* path;
    const char* query;
    int64_t code;
  } bad[] = {
      {"/api/v3/klines", "symbol=NOPE&interval=1m", -1121},
      {"/fapi/v1/klines", "symbol=BTCUSD_PERP&interval=1m", -1121},
      {"/api/v3/klines", "symbol=BTCUSDT&interval=7m", -1120},
      {"/api/v3/klines", "interval=1m", -1102},
      {"/api/v3/klines", "symbol=BTCUSDT&interval=1m&limit=abc", -1100},
  };
  for (auto& b : bad) {
    auto a = client_->get(b.path, b.query);
    EXPECT_EQ(a.status, 400) << b.query;
    EXPECT_EQ(code(a), b.code) << a.body;
  }
}

TEST_F(Exsim, CalendarIntervalsAlign) {
  simdjson::dom::parser p;
  auto w = client_->get("/api/v3/klines", "symbol=BTCUSDT&interval=1w&limit=3");
  for (simdjson::dom::array all = parse(p, w.body).get_array().value(); auto k : all) {
    int64_t open = k.at(0).get_int64().value();
    EXPECT_EQ(((open / 86400000) + 4) % 7, 1) << open;  // Monday, 00:00 UTC
  }
  auto m = client_->get("/api/v3/klines", "symbol=BTCUSDT&interval=1M&limit=14");
  for (simdjson::dom::array all = parse(p, m.body).get_array().value(); auto k : all) {
    time_t t = k.at(0).get_int64().value() / 1000;
    tm u{};
    gmtime_r(&t, &u);
    EXPECT_EQ(u.tm_mday, 1);
    EXPECT_EQ(u.tm_hour, 0);
  }
}

TEST_F(Exsim, WeightHeadersAndOverride) {
  auto spot = client_->get("/api/v3/ping");
  EXPECT_TRUE(spot.headers.count("x-mbx-used-weight"));
  EXPECT_TRUE(spot.headers.count("x-mbx-used-weight-1m"));
  auto fut = client_->get("/fapi/v1/ping");
  EXPECT_FALSE(fut.headers.count("x-mbx-used-weight"));
  EXPECT_TRUE(fut.headers.count("x-mbx-used-weight-1m"));
  auto before = std::stol(client_->get("/api/v3/ping").headers["x-mbx-used-weight-1m"]);
  auto after = std::stol(client_->get("/api/v3/exchangeInfo").headers["x-mbx-used-weight-1m"]);
  EXPECT_EQ(after - before, 20);

  sim_->control("POST", "/_sim/weight", "{\"value\":\"1234\"}");
  EXPECT_EQ(client_->get("/api/v3/time").headers["x-mbx-used-weight"], "1234");
  sim_->control("POST", "/_sim/weight", "{\"omit\":true}");
  EXPECT_FALSE(client_->get("/api/v3/time").headers.count("x-mbx-used-weight"));
  sim_->control("POST", "/_sim/weight", "{}");
  EXPECT_TRUE(client_->get("/api/v3/time").headers.count("x-mbx-used-weight"));
}

// Weight is counted as the exchange counts it: USD-M and COIN-M add to one limit per address,
// while each /sapi endpoint has a budget of its own.
TEST_F(Exsim, WeightCountsFollowTheExchangesLimits) {
  const auto used = [](HttpAnswer answer, const char* header) {
    return std::stol(answer.headers[header]);
  };
  // A pinned clock keeps the minute from turning over between the requests.
  sim_->control("POST", "/_sim/clock", "{\"pinMs\":1767225630000}");
  const long futures = used(client_->get("/fapi/v1/exchangeInfo"), "x-mbx-used-weight-1m");
  EXPECT_EQ(used(client_->get("/dapi/v1/exchangeInfo"), "x-mbx-used-weight-1m"), futures + 1);
  EXPECT_EQ(used(client_->get("/fapi/v1/ping"), "x-mbx-used-weight-1m"), futures + 2);
  sim_->control("POST", "/_sim/clock", "{\"offsetMs\":0}");

  // Signed, so on the wall clock: the first request to each endpoint starts its own count.
  for (const char* path : {"/sapi/v1/margin/account", "/sapi/v1/margin/isolated/account"}) {
    SCOPED_TRACE(path);
    const HttpAnswer answer = client_->signedCall("GET", path, "");
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(used(answer, "x-sapi-used-ip-weight-1m"), 10);
  }
}

// A margin order (POST, by account) and its look-up (GET, by address) are two endpoints of
// one path: each counts and is held back on its own. An order that borrows costs 1,500.
TEST_F(Exsim, MarginOrderAndItsLookUpCountApart) {
  const auto used = [](const HttpAnswer& answer, const char* header) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto it = answer.headers.find(header);
    return it == answer.headers.end() ? -1L : std::stol(it->second);
  };
  const std::string order = "isIsolated=FALSE&quantity=0.001&side=BUY&symbol=BTCUSDT&type=MARKET";
  const std::string lookUp = "symbol=BTCUSDT&origClientOrderId=";
  const char* uid = "x-sapi-used-uid-weight-1m";
  const char* ip = "x-sapi-used-ip-weight-1m";
  // Signed, so on the wall clock: should a minute turn over between the requests, the counts
  // start again, and the sequence runs once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    sim_->reset();
    std::vector<long> counts;
    for (const char* effect : {"NO_SIDE_EFFECT", "MARGIN_BUY", "AUTO_BORROW_REPAY", "AUTO_REPAY"}) {
      counts.push_back(
          used(client_->signedCall("POST", "/sapi/v1/margin/order", "",
                                   order + "&newClientOrderId=a1&sideEffectType=" + effect),
               uid));
    }
    const HttpAnswer found = client_->signedCall("GET", "/sapi/v1/margin/order", lookUp + "a1");
    const std::vector<long> expected = {6, 6 + 1500, 6 + 1500 + 1500, 6 + 1500 + 1500 + 6};
    if (counts != expected && attempt == 0) continue;
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(used(found, ip), 10);
    EXPECT_EQ(used(found, uid), -1);
    break;
  }

  // A hold on the look-up leaves the orders going, and the reverse.
  sim_->reset();
  sim_->control("POST", "/_sim/ban",
                R"({"path":"/sapi/v1/margin/order","method":"GET","seconds":60})");
  EXPECT_EQ(client_->signedCall("GET", "/sapi/v1/margin/order", lookUp + "b1").status, 429);
  EXPECT_EQ(client_->signedCall("POST", "/sapi/v1/margin/order", "", order + "&newClientOrderId=b1")
                .status,
            200);
  sim_->reset();
  sim_->control("POST", "/_sim/ban",
                R"({"path":"/sapi/v1/margin/order","method":"POST","seconds":60})");
  HttpAnswer held = client_->signedCall("POST", "/sapi/v1/margin/order", "", order);
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.headers["retry-after"], "60");
  EXPECT_EQ(client_->signedCall("GET", "/sapi/v1/margin/order", lookUp + "b1").status, 400);
  // Without a method, every method of the path is held.
  sim_->reset();
  sim_->control("POST", "/_sim/ban", R"({"path":"/sapi/v1/margin/order","seconds":60})");
  EXPECT_EQ(client_->signedCall("GET", "/sapi/v1/margin/order", lookUp + "b1").status, 429);
  EXPECT_EQ(client_->signedCall("POST", "/sapi/v1/margin/order", "", order).status, 429);
}

TEST_F(Exsim, PricesAndCatalogue) {
  simdjson::dom::parser p;
  auto spot = parse(p, client_->get("/api/v3/ticker/price", "symbol=BTCUSDT").body);
  EXPECT_EQ(text(spot, "symbol"), "BTCUSDT");
  std::string price = text(spot, "price");
  EXPECT_EQ(price.size() - price.find('.') - 1, 8u);
  auto del = client_->get("/dapi/v1/ticker/price", "symbol=BTCUSD_PERP");
  EXPECT_EQ(del.body.front(), '[');
  auto fut = parse(p, client_->get("/fapi/v2/ticker/price", "symbol=ETHUSDT").body);
  EXPECT_EQ(text(fut, "symbol"), "ETHUSDT");

  auto pairsNoKey = client_->get("/sapi/v1/margin/allPairs");
  EXPECT_EQ(code(pairsNoKey), -2014);
  auto pairs = client_->call("GET", "/sapi/v1/margin/allPairs", "", "", client_->apiKey());
  EXPECT_EQ(pairs.status, 200);
  EXPECT_NE(pairs.body.find("\"isMarginTrade\":true"), std::string::npos);

  auto info = client_->get("/dapi/v1/exchangeInfo");
  EXPECT_NE(info.body.find("\"contractSize\":100,"), std::string::npos);
  auto finfo = client_->get("/fapi/v1/exchangeInfo");
  EXPECT_NE(finfo.body.find("\"filterType\":\"MIN_NOTIONAL\",\"notional\":\"100\""),
            std::string::npos);
  auto sinfo = client_->get("/api/v3/exchangeInfo");
  EXPECT_NE(sinfo.body.find("\"filterType\":\"NOTIONAL\",\"minNotional\":\"5.00000000\""),
            std::string::npos);
}

double stateValue(ExsimProcess& sim, const char* section, const char* asset) {
  simdjson::dom::parser p;
  std::string s = sim.control("GET", "/_sim/state");
  auto e = parse(p, s);
  std::string_view v;
  if (e[section][asset].get(v) == simdjson::SUCCESS) return std::stod(std::string(v));
  if (e[section][asset]["free"].get(v) == simdjson::SUCCESS) return std::stod(std::string(v));
  return -1;
}

TEST_F(Exsim, SpotOrdersChangeBalances) {
  double usdt = stateValue(*sim_, "spot", "USDT"), btc = stateValue(*sim_, "spot", "BTC");
  auto a = client_->signedCall("POST", "/api/v3/order", "",
                               "newClientOrderId=abc123&quantity=0.01&side=BUY&symbol=BTCUSDT&"
                               "type=MARKET");
  ASSERT_EQ(a.status, 200) << a.body;
  simdjson::dom::parser p;
  auto e = parse(p, a.body);
  EXPECT_EQ(text(e, "clientOrderId"), "abc123");
  EXPECT_EQ(text(e, "status"), "FILLED");
  int64_t id = 0;
  EXPECT_EQ(e["orderId"].get(id), simdjson::SUCCESS);
  EXPECT_LT(stateValue(*sim_, "spot", "USDT"), usdt);
  EXPECT_NEAR(stateValue(*sim_, "spot", "BTC"), btc + 0.01 * 0.999, 1e-9);

  auto broke = client_->signedCall("POST", "/api/v3/order", "",
                                   "quantity=50&side=SELL&symbol=BTCUSDT&type=MARKET");
  EXPECT_EQ(code(broke), -2010);
  EXPECT_EQ(parse(p, broke.body)["msg"].get_string().value(),
            "Account has insufficient balance for requested action.");
  EXPECT_NEAR(stateValue(*sim_, "spot", "BTC"), btc + 0.01 * 0.999, 1e-9);  // unchanged

  auto missing =
      client_->signedCall("POST", "/api/v3/order", "", "side=BUY&symbol=BTCUSDT&type=MARKET");
  EXPECT_EQ(code(missing), -1102);
  auto unknown = client_->signedCall("POST", "/api/v3/order", "",
                                     "quantity=1&side=BUY&symbol=XXXUSDT&type=MARKET");
  EXPECT_EQ(code(unknown), -1121);

  auto acct = parse(p, client_->signedCall("GET", "/api/v3/account", "").body);
  for (const char* k : {"makerCommission", "commissionRates", "canTrade", "updateTime",
                        "accountType", "balances", "permissions", "uid"})
    EXPECT_EQ(acct[k].error(), simdjson::SUCCESS) << k;
}

// The dry orders check what the exchange's documentation says they check (parameters, the
// filters, the client order id) and nothing more: no balance, permission or position mode;
// they place nothing and move nothing. The dust look-up lists and converts nothing.
TEST_F(Exsim, DryOrdersValidateAndPlaceNothing) {
  sim_->control("POST", "/_sim/refuse", R"({"withhold":["trading"],"oneWay":true})");
  const std::string before = sim_->control("GET", "/_sim/state");
  struct Case {
    const char* path;
    const char* body;
    int64_t code;  // 0: validated, answered {}
  };
  const Case cases[] = {
      {"/api/v3/order/test", "quantity=0.01&side=BUY&symbol=BTCUSDT&type=MARKET", 0},
      // far beyond the balance: not checked
      {"/api/v3/order/test", "quantity=50&side=SELL&symbol=BTCUSDT&type=MARKET", 0},
      {"/api/v3/order/test", "quantity=0.000001&side=BUY&symbol=BTCUSDT&type=MARKET", -1013},
      {"/api/v3/order/test",
       "quantity=0.01&side=BUY&symbol=BTCUSDT&type=MARKET&"
       "newClientOrderId=a.b",
       -1100},
      {"/api/v3/order/test", "side=BUY&symbol=BTCUSDT&type=MARKET", -1102},
      // one-way mode is not checked by the dry order
      {"/fapi/v1/order/test", "positionSide=LONG&quantity=0.01&side=BUY&symbol=BTCUSDT&type=MARKET",
       0},
      {"/fapi/v1/order/test",
       "positionSide=LONG&quantity=0.001&side=BUY&symbol=BTCUSDT&type=MARKET", -4164},
      {"/fapi/v1/order/test",
       "positionSide=LONG&quantity=0.0001&side=BUY&symbol=BTCUSDT&type=MARKET", -1111},
  };
  for (const Case& c : cases) {
    const HttpAnswer a = client_->signedCall("POST", c.path, "", c.body);
    if (c.code == 0) {
      EXPECT_EQ(a.status, 200) << c.path << " " << c.body << ": " << a.body;
      EXPECT_EQ(a.body, "{}") << c.body;
    } else {
      EXPECT_EQ(code(a), c.code) << c.path << " " << c.body << ": " << a.body;
    }
  }
  const HttpAnswer rates = client_->signedCall(
      "POST", "/api/v3/order/test", "",
      "computeCommissionRates=true&quantity=0.01&side=BUY&symbol=BTCUSDT&type=MARKET");
  EXPECT_NE(rates.body.find("\"standardCommissionForOrder\""), std::string::npos) << rates.body;

  const HttpAnswer dust = client_->signedCall("POST", "/sapi/v1/asset/dust-btc", "");
  ASSERT_EQ(dust.status, 200) << dust.body;
  simdjson::dom::parser p;
  const auto listed = parse(p, dust.body);
  simdjson::dom::array details;
  ASSERT_EQ(listed["details"].get(details), simdjson::SUCCESS) << dust.body;
  EXPECT_GT(details.size(), 0u) << dust.body;  // TINY is dust in the starting ledger
  EXPECT_EQ(sim_->control("GET", "/_sim/orders"), "[]");
  const auto balances = [](std::string state) {
    return state.substr(0, state.find("\"serverTime\""));
  };
  EXPECT_EQ(balances(sim_->control("GET", "/_sim/state")), balances(before));
}

// Each market keeps the orders it carried out; the look-up finds one by client order id or
// order id in its own book only (cross and isolated margin apart), else -2013.
TEST_F(Exsim, OrdersAreLookedUpInTheirOwnBook) {
  struct Book {
    const char* path;
    const char* symbol;
    const char* cid;
    const char* order;  // the rest of the order's form body
    const char* ask;    // what the look-up adds to symbol and the id
  };
  const Book books[] = {
      {"/api/v3/order", "BTCUSDT", "cid-spot", "quantity=0.01&side=BUY&type=MARKET", ""},
      {"/sapi/v1/margin/order", "BTCUSDT", "cid-cross",
       "isIsolated=FALSE&quantity=0.001&side=BUY&type=MARKET", ""},
      {"/sapi/v1/margin/order", "BTCUSDT", "cid-iso",
       "isIsolated=TRUE&quantity=0.001&side=BUY&type=MARKET", "&isIsolated=TRUE"},
      {"/fapi/v1/order", "BTCUSDT", "cid-fut",
       "positionSide=LONG&quantity=0.01&side=BUY&type=MARKET", ""},
      {"/dapi/v1/order", "BTCUSD_PERP", "cid-del",
       "positionSide=LONG&quantity=1&side=BUY&type=MARKET", ""},
  };
  simdjson::dom::parser p;
  for (const Book& b : books) {
    SCOPED_TRACE(b.cid);
    const std::string cid = b.cid, symbol = b.symbol;
    const std::string body =
        "newClientOrderId=" + cid + "&symbol=" + symbol + "&" + std::string(b.order);
    const std::string by = "symbol=" + symbol + std::string(b.ask);
    EXPECT_EQ(code(client_->signedCall("GET", b.path, by + "&origClientOrderId=" + cid)), -2013);
    auto placed = client_->signedCall("POST", b.path, "", body);
    ASSERT_EQ(placed.status, 200) << placed.body;
    int64_t id = 0;
    ASSERT_EQ(parse(p, placed.body)["orderId"].get(id), simdjson::SUCCESS);

    for (const std::string& key : {"&origClientOrderId=" + cid, "&orderId=" + std::to_string(id)}) {
      auto found = client_->signedCall("GET", b.path, by + key);
      ASSERT_EQ(found.status, 200) << found.body;
      auto e = parse(p, found.body);
      int64_t foundId = 0;
      EXPECT_EQ(e["orderId"].get(foundId), simdjson::SUCCESS);
      EXPECT_EQ(foundId, id);
      EXPECT_EQ(text(e, "clientOrderId"), cid);
      EXPECT_EQ(text(e, "status"), "FILLED");
    }
    EXPECT_EQ(code(client_->signedCall("GET", b.path, "origClientOrderId=" + cid)), -1102);
    EXPECT_EQ(code(client_->signedCall("GET", b.path, by)), -1102);
  }
  // Cross and isolated margin are separate books.
  EXPECT_EQ(code(client_->signedCall("GET", "/sapi/v1/margin/order",
                                     "symbol=BTCUSDT&origClientOrderId=cid-iso")),
            -2013);
}

TEST_F(Exsim, MarginBorrowAndRepay) {
  simdjson::dom::parser p;
  // Cross margin holds 0.5 BTC: selling 1 BTC needs a loan of 0.5.
  auto plainSell = client_->signedCall(
      "POST", "/sapi/v1/margin/order", "",
      "isIsolated=FALSE&quantity=1&side=SELL&sideEffectType=NO_SIDE_EFFECT&symbol=BTCUSDT&"
      "type=MARKET");
  EXPECT_EQ(code(plainSell), -2010);
  auto borrowSell = client_->signedCall(
      "POST", "/sapi/v1/margin/order", "",
      "isIsolated=FALSE&quantity=1&side=SELL&sideEffectType=MARGIN_BUY&symbol=BTCUSDT&"
      "type=MARKET");
  ASSERT_EQ(borrowSell.status, 200) << borrowSell.body;
  EXPECT_EQ(text(parse(p, borrowSell.body), "marginBuyBorrowAsset"), "BTC");
  auto acct = client_->signedCall("GET", "/sapi/v1/margin/account", "");
  auto btcAsset = [&](const std::string& body) {
    for (simdjson::dom::array all = parse(p, body)["userAssets"].get_array().value(); auto a : all)
      if (text(a, "asset") == "BTC") return std::make_pair(num(a, "borrowed"), num(a, "netAsset"));
    return std::make_pair(-1.0, -1.0);
  };
  EXPECT_NEAR(btcAsset(acct.body).first, 0.5, 1e-9);
  EXPECT_NEAR(btcAsset(acct.body).second, -0.5, 1e-9);

  // Buying back with AUTO_REPAY pays the loan from what was bought.
  auto repay = client_->signedCall(
      "POST", "/sapi/v1/margin/order", "",
      "isIsolated=FALSE&quantity=0.6&side=BUY&sideEffectType=AUTO_REPAY&symbol=BTCUSDT&"
      "type=MARKET");
  ASSERT_EQ(repay.status, 200) << repay.body;
  acct = client_->signedCall("GET", "/sapi/v1/margin/account", "");
  EXPECT_NEAR(btcAsset(acct.body).first, 0, 1e-9);

  // Isolated: the pair's own assets only; an unknown pair is refused.
  auto iso = client_->signedCall(
      "POST", "/sapi/v1/margin/order", "",
      "isIsolated=TRUE&quantity=0.05&side=BUY&sideEffectType=MARGIN_BUY&symbol=BTCUSDT&"
      "type=MARKET");
  ASSERT_EQ(iso.status, 200) << iso.body;
  auto isoAcct = parse(p, client_->signedCall("GET", "/sapi/v1/margin/isolated/account", "").body);
  auto pair0 = isoAcct["assets"].at(0).value();
  EXPECT_EQ(text(pair0, "symbol"), "BTCUSDT");
  EXPECT_GT(num(pair0["quoteAsset"], "borrowed"), 0);
  auto noPair = client_->signedCall("POST", "/sapi/v1/margin/order", "",
                                    "isIsolated=TRUE&quantity=1&side=BUY&sideEffectType=NO_SIDE_"
                                    "EFFECT&symbol=LTCUSDT&type=MARKET");
  EXPECT_EQ(code(noPair), -11001);

  // Transfers go through the universal transfer; the removed margin transfer paths answer as
  // the exchange answers any path it does not serve.
  const double spotUsdt = stateValue(*sim_, "spot", "USDT");
  auto t = client_->signedCall("POST", "/sapi/v1/asset/transfer", "",
                               "amount=100&asset=USDT&type=MARGIN_MAIN");
  EXPECT_NE(t.body.find("\"tranId\":"), std::string::npos) << t.body;
  EXPECT_NEAR(stateValue(*sim_, "spot", "USDT"), spotUsdt + 100, 1e-9);
  auto tooMuch = client_->signedCall("POST", "/sapi/v1/asset/transfer", "",
                                     "amount=1000000&asset=USDT&type=MARGIN_MAIN");
  EXPECT_EQ(tooMuch.status, 400);
  const double crossBtc = stateValue(*sim_, "margin", "BTC");
  auto isoT = client_->signedCall("POST", "/sapi/v1/asset/transfer", "",
                                  "amount=0.001&asset=BTC&fromSymbol=BTCUSDT&type=ISOLATEDMARGIN_"
                                  "MARGIN");
  EXPECT_NE(isoT.body.find("\"tranId\":"), std::string::npos) << isoT.body;
  EXPECT_NEAR(stateValue(*sim_, "margin", "BTC"), crossBtc + 0.001, 1e-9);
  auto noSymbol = client_->signedCall("POST", "/sapi/v1/asset/transfer", "",
                                      "amount=0.001&asset=BTC&type=ISOLATEDMARGIN_MARGIN");
  EXPECT_EQ(code(noSymbol), -1102);
  for (const char* removed : {"/sapi/v1/margin/transfer", "/sapi/v1/margin/isolated/transfer"}) {
    auto gone = client_->signedCall("POST", removed, "", "amount=1&asset=USDT&type=2");
    EXPECT_EQ(gone.status, 404) << removed;
    EXPECT_EQ(code(gone), -5000) << gone.body;
  }
  auto dust = client_->signedCall("POST", "/sapi/v1/asset/dust", "", "asset=TINY");
  EXPECT_NE(dust.body.find("\"transferResult\":[{"), std::string::npos) << dust.body;
  EXPECT_NEAR(stateValue(*sim_, "spot", "TINY"), 0, 1e-12);
  auto noDust = client_->signedCall("POST", "/sapi/v1/asset/dust", "", "asset=BTC");
  EXPECT_EQ(noDust.status, 400);
}

TEST_F(Exsim, HedgePositions) {
  simdjson::dom::parser p;
  auto open = client_->signedCall("POST", "/fapi/v1/order", "",
                                  "newClientOrderId=f1&newOrderRespType=&positionSide=SHORT&"
                                  "quantity=0.010&side=SELL&symbol=BTCUSDT&type=MARKET");
  ASSERT_EQ(open.status, 200) << open.body;
  auto acct = parse(p, client_->signedCall("GET", "/fapi/v2/account", "").body);
  bool seen = false;
  for (simdjson::dom::array all = acct["positions"].get_array().value(); auto pos : all) {
    if (text(pos, "symbol") == "BTCUSDT" && text(pos, "positionSide") == "SHORT") {
      EXPECT_EQ(text(pos, "positionAmt"), "-0.010");
      seen = true;
    }
  }
  EXPECT_TRUE(seen);
  struct Case {
    const char* path;
    const char* body;
    int64_t code;
  } cases[] = {
      // closing more than is held
      {"/fapi/v1/order", "positionSide=SHORT&quantity=0.02&side=BUY&symbol=BTCUSDT&type=MARKET",
       -2022},
      // far beyond the margin
      {"/fapi/v1/order", "positionSide=LONG&quantity=900&side=BUY&symbol=BTCUSDT&type=MARKET",
       -2019},
      {"/fapi/v1/order", "quantity=0.01&side=BUY&symbol=BTCUSDT&type=MARKET", -4061},
      {"/dapi/v1/order",
       "newOrderRespType=&positionSide=LONG&quantity=&side=BUY&symbol=BTCUSD_PERP&type=MARKET",
       -1102},
      {"/dapi/v1/order",
       "positionSide=LONG&quantity=100000&side=BUY&symbol=BTCUSD_PERP&type=MARKET", -2019},
  };
  for (auto& c : cases) {
    auto a = client_->signedCall("POST", c.path, "", c.body);
    EXPECT_EQ(code(a), c.code) << c.body << " -> " << a.body;
  }
  auto close =
      client_->signedCall("POST", "/fapi/v1/order", "",
                          "positionSide=SHORT&quantity=0.010&side=BUY&symbol=BTCUSDT&type=MARKET");
  EXPECT_EQ(close.status, 200) << close.body;
  auto del = client_->signedCall("POST", "/dapi/v1/order", "",
                                 "newClientOrderId=d1&newOrderRespType=&positionSide=LONG&"
                                 "quantity=3&side=BUY&symbol=BTCUSD_PERP&type=MARKET");
  ASSERT_EQ(del.status, 200) << del.body;
  // A second open adds to the position: the entry price of the first must stay a number.
  auto del2 = client_->signedCall("POST", "/dapi/v1/order", "",
                                  "newClientOrderId=d2&newOrderRespType=&positionSide=LONG&"
                                  "quantity=2&side=BUY&symbol=BTCUSD_PERP&type=MARKET");
  ASSERT_EQ(del2.status, 200) << del2.body;
  auto dacct = parse(p, client_->signedCall("GET", "/dapi/v1/account", "").body);
  bool dseen = false;
  for (simdjson::dom::array all = dacct["positions"].get_array().value(); auto pos : all)
    if (text(pos, "symbol") == "BTCUSD_PERP" && text(pos, "positionSide") == "LONG") {
      EXPECT_EQ(text(pos, "positionAmt"), "5");
      EXPECT_EQ(text(pos, "entryPrice").find("nan"), std::string_view::npos);
      dseen = true;
    }
  EXPECT_TRUE(dseen);
  std::string state = sim_->control("GET", "/_sim/state");
  EXPECT_NE(state.find("\"BTCUSD_PERP\""), std::string::npos);
}

TEST_F(Exsim, FaultsAndJournal) {
  sim_->control("POST", "/_sim/fault",
                "{\"path\":\"/api/v3/klines\",\"count\":2,\"action\":\"respond\",\"status\":502,"
                "\"body\":\"<html>bad gateway</html>\",\"contentType\":\"text/html\"}");
  for (int i = 0; i < 2; ++i) {
    auto a = client_->get("/api/v3/klines", "symbol=BTCUSDT&interval=1m&limit=3");
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.body, "<html>bad gateway</html>");
  }
  EXPECT_EQ(client_->get("/api/v3/klines", "symbol=BTCUSDT&interval=1m&limit=3").status, 200);

  sim_->control("POST", "/_sim/fault", "{\"path\":\"/api/v3/time\",\"action\":\"reset\"}");
  EXPECT_FALSE(client_->get("/api/v3/time").error.empty());
  sim_->control("POST", "/_sim/fault", "{\"path\":\"/api/v3/time\",\"action\":\"truncate\"}");
  EXPECT_FALSE(client_->get("/api/v3/time").error.empty());
  sim_->control("POST", "/_sim/fault",
                "{\"path\":\"/api/v3/time\",\"action\":\"malformed\",\"weight\":\"77\"}");
  auto m = client_->get("/api/v3/time");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.headers["x-mbx-used-weight"], "77");
  EXPECT_EQ(m.body.find("serverTime"), std::string::npos);
  EXPECT_EQ(client_->get("/api/v3/time").status, 200);

  sim_->control("POST", "/_sim/journal/clear");
  client_->signedCall("POST", "/api/v3/order", "",
                      "quantity=0.001&side=BUY&symbol=BTCUSDT&type=MARKET");
  std::string j = sim_->journal();
  simdjson::dom::parser p;
  auto e = parse(p, j);
  ASSERT_EQ(e.get_array().value().size(), 1u);
  auto entry = e.at(0).value();
  EXPECT_EQ(text(entry, "method"), "POST");
  EXPECT_EQ(text(entry, "path"), "/api/v3/order");
  EXPECT_EQ(text(entry["body"], "quantity"), "0.001");
  EXPECT_EQ(text(entry["headers"], "x-mbx-apikey"), "<redacted>");
  EXPECT_EQ(j.find(client_->apiKey()), std::string::npos);
  EXPECT_EQ(entry["status"].get_int64().value(), 200);
}

TEST_F(Exsim, MalformedRequestsGetErrorRecords) {
  const std::string bodies[] = {"%%%", "symbol=%ZZ&&&==", std::string(5000, '=')};
  for (const std::string& b : bodies) {
    auto a = client_->call("POST", "/api/v3/order", b, b, client_->apiKey());
    EXPECT_GE(a.status, 400);
    EXPECT_NE(code(a), 0) << a.body;
  }
  auto a = client_->get("/api/v9/nothing");
  EXPECT_EQ(a.status, 404);
  EXPECT_NE(code(a), 0);
  EXPECT_EQ(client_->get("/api/v3/ping").status, 200);  // still serving
}

TEST_F(Exsim, StreamEmitCloseAndRefuse) {
  StreamReader r(*sim_, "/spot/ws/btcusdt@aggTrade");
  std::string msg;
  std::string answer;
  // The connection registers right after the handshake; retry the emit until it lands.
  for (int i = 0; i < 50; ++i) {
    answer = sim_->control("POST", "/_sim/stream",
                           "{\"path\":\"/spot/ws/btcusdt@aggTrade\",\"action\":\"emit\","
                           "\"data\":\"{\\\"e\\\":\\\"aggTrade\\\",\\\"p\\\":\\\"1.5\\\"}\"}");
    if (answer.find("\"connections\":1") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(r.read(msg));
  EXPECT_EQ(msg, "{\"e\":\"aggTrade\",\"p\":\"1.5\"}");
  sim_->control("POST", "/_sim/stream", "{\"name\":\"btcusdt@aggTrade\",\"action\":\"oversize\"}");
  ASSERT_TRUE(r.read(msg));
  EXPECT_GT(msg.size(), 655350u);
  sim_->control("POST", "/_sim/stream", "{\"name\":\"btcusdt@aggTrade\",\"action\":\"close\"}");
  EXPECT_FALSE(r.read(msg));
  EXPECT_TRUE(r.closedByServer());

  sim_->control("POST", "/_sim/stream",
                "{\"path\":\"/futures/market/ws/ethusdt@aggTrade\",\"action\":\"refuse\"}");
  EXPECT_THROW(StreamReader(*sim_, "/futures/market/ws/ethusdt@aggTrade"), std::exception);
  sim_->reset();
  EXPECT_NO_THROW(StreamReader(*sim_, "/futures/market/ws/ethusdt@aggTrade"));
}

TEST(ExsimStreams, GeneratedTradesAndKlines) {
  ExsimProcess sim(ExsimOptions{
      .plain = true, .rsa = false, .streamRate = 20, .extraArgs = {"--kline-update-ms", "200"}});
  StreamReader trades(sim, "/futures/market/ws/btcusdt@aggTrade");
  std::string msg;
  ASSERT_TRUE(trades.read(msg));
  simdjson::dom::parser p;
  auto e = parse(p, msg);
  EXPECT_EQ(text(e, "e"), "aggTrade");
  EXPECT_EQ(text(e, "s"), "BTCUSDT");
  EXPECT_EQ(e["M"].error(), simdjson::NO_SUCH_FIELD);  // futures events carry no "M"

  StreamReader klines(sim, "/spot/ws/ethusdt@kline_1s");
  bool sawOpen = false, sawFinal = false;
  // The first event may be the close of a second already under way: wait for both kinds.
  for (int i = 0; i < 40 && !(sawFinal && sawOpen); ++i) {
    ASSERT_TRUE(klines.read(msg));
    auto k = parse(p, msg)["k"].value();
    bool x = k["x"].get_bool().value();
    (x ? sawFinal : sawOpen) = true;
    EXPECT_EQ(text(k, "i"), "1s");
  }
  EXPECT_TRUE(sawOpen);
  EXPECT_TRUE(sawFinal);
}

// USD-M market streams live under /futures/market; the bare root accepts the connection and
// then carries nothing, neither generated nor injected events, as the exchange's host does.
TEST(ExsimStreams, FuturesRootIsOpenButSilent) {
  ExsimProcess sim(ExsimOptions{.plain = true, .rsa = false, .streamRate = 20, .extraArgs = {}});
  EXPECT_EQ(sim.configValue("futures_stream"), sim.streamBase() + "/futures/market");
  StreamReader routed(sim, "/futures/market/ws/btcusdt@kline_1m");
  StreamReader legacy(sim, "/futures/ws/btcusdt@aggTrade");
  std::string msg;
  ASSERT_TRUE(routed.read(msg));
  EXPECT_NE(msg.find("\"e\":\"kline\""), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // feeds would have run by now
  EXPECT_EQ(sim.streamAction("/futures/ws/btcusdt@aggTrade", "emit", "{\"e\":\"aggTrade\"}"), 1);
  EXPECT_EQ(sim.streamAction("/futures/ws/btcusdt@aggTrade", "close"), 1);
  EXPECT_FALSE(legacy.read(msg)) << msg;  // the close is the first frame it gets
  EXPECT_TRUE(legacy.closedByServer());
}

// --stream-budget N/S: an upgrade beyond N attempts of one family within S seconds is refused
// with 429; other families keep their own count.
TEST(ExsimStreams, StreamBudgetRefusesUpgradesWith429) {
  ExsimProcess sim(ExsimOptions{
      .plain = true, .rsa = false, .streamRate = 0, .extraArgs = {"--stream-budget", "2/600"}});
  StreamReader a(sim, "/spot/ws/btcusdt@aggTrade");
  StreamReader b(sim, "/spot/ws/ethusdt@kline_1m");
  EXPECT_THROW(StreamReader(sim, "/spot/ws/bnbusdt@aggTrade"), std::exception);
  StreamReader other(sim, "/futures/market/ws/btcusdt@aggTrade");
  const std::string journal = sim.journal();
  EXPECT_NE(journal.find("\"path\":\"/spot/ws/bnbusdt@aggTrade\",\"conn\""), std::string::npos);
  EXPECT_NE(journal.find("\"status\":429"), std::string::npos);
}

// Alone, or in the shared form beside another stream (each event then wrapped with its
// stream's name).
TEST(ExsimBench, BenchStreamCarriesSendTimes) {
  ExsimProcess sim(ExsimOptions{.plain = true, .rsa = false, .streamRate = 0, .extraArgs = {}});
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared form" : "alone");
    StreamReader r(sim, shared ? "/spot/stream?streams=btcusdt@aggTrade/bench@aggTrade"
                               : "/spot/ws/bench@aggTrade");
    std::string msg;
    int64_t last = 0;
    simdjson::dom::parser p;
    std::set<std::string> prices;  // they move, or compression would make the stream free
    for (int i = 0; i < 1000; ++i) {
      ASSERT_TRUE(r.read(msg));
      auto frame = parse(p, msg);
      if (shared) {
        ASSERT_EQ(text(frame, "stream"), "bench@aggTrade");
      }
      auto event = shared ? frame["data"] : frame;
      int64_t e = event["E"].get_int64().value();
      EXPECT_GE(e, last);
      last = e;
      prices.insert(text(event, "p"));
    }
    EXPECT_GT(prices.size(), 900u);
  }
}

TEST(ExsimControl, RefusesUnknownRequests) {
  ExsimProcess sim(ExsimOptions{.plain = true, .rsa = false, .streamRate = 0, .extraArgs = {}});
  EXPECT_NE(
      sim.control("POST", "/_sim/fault", "{\"path\":\"/x\",\"action\":\"explode\"}").find("error"),
      std::string::npos);
  EXPECT_NE(sim.control("POST", "/_sim/clock", "not json").find("error"), std::string::npos);
}

// --- answers shaped like the real exchange's ----------------------------------------------

// Every member's place ("positions[].notional") with the kinds seen there. Elements of a list
// share one place, so a member that only some elements carry still has its place.
using Shape = std::map<std::string, std::set<std::string>>;

void collectShape(simdjson::dom::element e, const std::string& at, Shape& out) {
  using T = simdjson::dom::element_type;
  switch (e.type()) {
    case T::OBJECT: {
      out[at].insert("object");
      const simdjson::dom::object fields = e.get_object().value_unsafe();
      for (auto field : fields) collectShape(field.value, at + "." + std::string(field.key), out);
      break;
    }
    case T::ARRAY: {
      out[at].insert("list");
      const simdjson::dom::array items = e.get_array().value_unsafe();
      for (auto item : items) collectShape(item, at + "[]", out);
      break;
    }
    case T::STRING:
      out[at].insert("text");
      break;
    case T::INT64:
    case T::UINT64:
      out[at].insert("integer");
      break;
    case T::DOUBLE:
      out[at].insert("decimal");
      break;
    case T::BOOL:
      out[at].insert("flag");
      break;
    case T::NULL_VALUE:
      out[at].insert("null");
      break;
  }
}

Shape shapeOf(const std::string& json) {
  simdjson::dom::parser p;
  Shape out;
  collectShape(parse(p, json), "", out);
  return out;
}

std::string sampleText(const std::string& name) {
  std::ifstream in(std::string(QEX_EXCHANGE_SAMPLES) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

// The simulator answers with the members, kinds and spellings of the real exchange (the
// samples), extra members included, so that the decoders meet what the exchange sends.
TEST_F(Exsim, AnswersHaveTheRealExchangesShape) {
  // A market order the exchange filled in part before the price range rule expired the rest.
  const auto expiredOrder = [&] {
    sim_->control("POST", "/_sim/fault",
                  R"({"path":"/api/v3/order","action":"fill","orderStatus":"EXPIRED",)"
                  R"("executedQty":"0.004","expiryReason":"EXECUTION_RULE_PRICE_RANGE_EXCEEDED"})");
    return client_->signedCall("POST", "/api/v3/order", "",
                               "quantity=0.01&side=BUY&symbol=BTCUSDT&type=MARKET");
  };
  struct Case {
    const char* sample;
    HttpAnswer answer;
  } cases[] = {
      {"api_v3_account.json", client_->signedCall("GET", "/api/v3/account", "")},
      {"api_v3_exchangeInfo.json", client_->get("/api/v3/exchangeInfo")},
      {"api_v3_ticker_price.json", client_->get("/api/v3/ticker/price", "symbol=BTCUSDT")},
      {"fapi_v2_account.json", client_->signedCall("GET", "/fapi/v2/account", "")},
      {"fapi_v1_exchangeInfo.json", client_->get("/fapi/v1/exchangeInfo")},
      {"fapi_v2_ticker_price.json", client_->get("/fapi/v2/ticker/price", "symbol=BTCUSDT")},
      {"dapi_v1_account.json", client_->signedCall("GET", "/dapi/v1/account", "")},
      {"dapi_v1_exchangeInfo.json", client_->get("/dapi/v1/exchangeInfo")},
      {"dapi_v1_ticker_price.json", client_->get("/dapi/v1/ticker/price", "symbol=BTCUSD_PERP")},
      {"sapi_v1_asset_wallet_balance.json",
       client_->signedCall("GET", "/sapi/v1/asset/wallet/balance", "quoteAsset=USDT")},
      {"sapi_v1_margin_account.json", client_->signedCall("GET", "/sapi/v1/margin/account", "")},
      {"sapi_v1_margin_isolated_account.json",
       client_->signedCall("GET", "/sapi/v1/margin/isolated/account", "")},
      {"sapi_v1_margin_allPairs.json",
       client_->call("GET", "/sapi/v1/margin/allPairs", "", "", client_->apiKey())},
      {"sapi_v1_asset_transfer.json", client_->signedCall("POST", "/sapi/v1/asset/transfer", "",
                                                          "amount=1&asset=USDT&type=MARGIN_MAIN")},
      {"api_v3_order_expired.json", expiredOrder()},
      {"sapi_v1_account_apiRestrictions.json",
       client_->signedCall("GET", "/sapi/v1/account/apiRestrictions", "")},
      {"fapi_v1_positionSide_dual.json",
       client_->signedCall("GET", "/fapi/v1/positionSide/dual", "")},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.answer.status, 200) << c.sample << ": " << c.answer.body;
    const Shape want = shapeOf(sampleText(c.sample));
    const Shape got = shapeOf(c.answer.body);
    for (const auto& [place, kinds] : want) {
      auto it = got.find(place);
      // A list the simulator leaves empty has no element places.
      const bool inEmptyList = place.find("[]") != std::string::npos &&
                               !got.count(place.substr(0, place.rfind("[]") + 2));
      if (it == got.end()) {
        EXPECT_TRUE(inEmptyList) << c.sample << ": the simulator lacks " << place;
        continue;
      }
      for (const auto& kind : it->second) {
        EXPECT_TRUE(kinds.count(kind)) << c.sample << ": " << place << " is a " << kind;
      }
    }
    for (const auto& [place, kinds] : got) {
      EXPECT_TRUE(want.count(place)) << c.sample << ": the exchange never sends " << place;
    }
  }
}

}  // namespace
