// Orders, snapshots, dust and transfers against the exchange simulator over TLS on loopback.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/core/terminal_port.h"
#include "bridge/exchange/client.h"
#include "bridge/hostlink/order_batch.h"
#include "bridge/orders/accounts.h"
#include "bridge/orders/client_order_id.h"
#include "bridge/orders/transfers.h"
#include "common/text.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/send_capture.h"
#include "tests/support/sim_client.h"

namespace qex {
namespace {

struct JournalEntry {
  std::string method, path;
  std::map<std::string, std::string> query, body;
  int64_t status = 0;
  int64_t conn = 0;  // the simulator's serial number of the connection
};

std::vector<JournalEntry> parseJournal(const std::string& text) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  std::vector<JournalEntry> out;
  simdjson::dom::array items;
  if (parser.parse(padded).get(items) != simdjson::SUCCESS) {
    ADD_FAILURE() << "journal is not a JSON array: " << text;
    return out;
  }
  for (simdjson::dom::element item : items) {
    JournalEntry e;
    std::string_view s;
    if (item["method"].get(s) == simdjson::SUCCESS) e.method = s;
    if (item["path"].get(s) == simdjson::SUCCESS) e.path = s;
    if (item["status"].get(e.status) != simdjson::SUCCESS) e.status = -1;
    if (item["conn"].get(e.conn) != simdjson::SUCCESS) e.conn = -1;
    for (auto [key, map] : {std::pair{"query", &e.query}, std::pair{"body", &e.body}}) {
      simdjson::dom::object obj;
      if (item[key].get(obj) != simdjson::SUCCESS) continue;
      for (auto field : obj) {
        std::string_view v;
        if (field.value.get(v) == simdjson::SUCCESS) (*map)[std::string(field.key)] = v;
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// One simulator for the whole suite; every test starts from its reset state.
class OrdersSim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = std::make_unique<ExsimProcess>(); }
  static void TearDownTestSuite() { sim_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(sim_);
    sim_->reset();
    const std::string apikey = sim_->configValue("apikey");
    const std::string secret = sim_->configValue("secretkey");
    ASSERT_FALSE(secret.empty());
    auto http = std::make_shared<exchange::HttpClient>(sim_->caFile());
    const auto pem = exchange::wrapPem(secret);
    const auto type = exchange::keyTypeFor(secret);
    ctx_->Spotclient = std::make_shared<exchange::Client>(http, sim_->baseUrl(), apikey, pem, type);
    ctx_->Futureclient =
        std::make_shared<exchange::Client>(http, sim_->baseUrl(), apikey, pem, type);
    ctx_->Deleveryclient =
        std::make_shared<exchange::Client>(http, sim_->baseUrl(), apikey, pem, type);
    // Look-ups of unknown outcomes at once: these tests prove what is asked, not when.
    orders_.lookupAt = {std::chrono::milliseconds(0), std::chrono::milliseconds(1),
                        std::chrono::milliseconds(2)};
  }

  // Everything sent since the last call, without the polls.
  std::vector<std::string> takeSent() {
    std::vector<std::string> out;
    for (auto& m : sent_.all()) {
      if (m != "CTP#getorder") out.push_back(m);
    }
    sent_.clear();
    return out;
  }
  size_t pollsSent() { return sent_.count("CTP#getorder"); }

  std::vector<std::string> runBatch(const std::string& body) {
    takeSent();
    EXPECT_TRUE(ctx_->cmdOrderQ.Enqueue("CTP#Order=" + body).ok());
    doOrderTask(*ctx_, orders_);
    return takeSent();
  }

  std::vector<JournalEntry> journal() { return parseJournal(sim_->journal()); }
  std::vector<JournalEntry> journalOf(const std::string& path) {
    std::vector<JournalEntry> out;
    for (auto& e : journal()) {
      if (e.path == path) out.push_back(e);
    }
    return out;
  }
  // The requests of one method to a path: orders are POSTs, their look-ups GETs.
  std::vector<JournalEntry> journalOf(const std::string& method, const std::string& path) {
    std::vector<JournalEntry> out;
    for (auto& e : journalOf(path)) {
      if (e.method == method) out.push_back(e);
    }
    return out;
  }
  void clearJournal() { sim_->control("POST", "/_sim/journal/clear"); }
  void fault(const std::string& json) { sim_->control("POST", "/_sim/fault", json); }

  static std::unique_ptr<ExsimProcess> sim_;
  std::shared_ptr<Context> ctx_ = std::make_shared<Context>();
  orders::OrderState orders_;
  SendCapture sent_{*ctx_};
};

std::unique_ptr<ExsimProcess> OrdersSim::sim_;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

::testing::AssertionResult matches(const std::string& text, const std::string& pattern) {
  if (std::regex_match(text, std::regex(pattern))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << '"' << text << "\" does not match /" << pattern << '/';
}

// Reads one value out of a snapshot message ("CTP#Key=" + JSON).
simdjson::dom::element snapshotJson(simdjson::dom::parser& parser, const std::string& message) {
  const auto eq = message.find('=');
  simdjson::dom::element doc;
  EXPECT_EQ(parser.parse(message.substr(eq + 1)).get(doc), simdjson::SUCCESS) << message;
  return doc;
}

struct RouteCase {
  std::string line;
  std::string path;
  std::map<std::string, std::string> params;  // must be present with these values
  std::vector<std::string> absent;            // must not be sent
  std::string result;                         // pattern of the result text
  bool fresh = false;                         // start this line from the start state
};

// Opens before closes, so that every close finds something to close.
const RouteCase kRouteCases[] = {
    {"S,BTCUSDT,KD,0.001,1,a",
     "/api/v3/order",
     {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "0.001"}},
     {"isIsolated", "sideEffectType", "newOrderRespType", "positionSide", "price"},
     R"(S_BTCUSDT:Spot 买入成功!OrderID: \d+)"},
    {"S,BTCUSDT,PD,0.001,2,a",
     "/api/v3/order",
     {{"symbol", "BTCUSDT"}, {"side", "SELL"}, {"type", "MARKET"}, {"quantity", "0.001"}},
     {"isIsolated", "sideEffectType", "newOrderRespType", "positionSide"},
     R"(S_BTCUSDT:Spot 卖出成功!OrderID: \d+)"},
    {"CM,BTCUSDT,KD,*0.001,3,a",
     "/sapi/v1/margin/order",
     {{"side", "BUY"},
      {"quantity", "0.001"},
      {"isIsolated", "FALSE"},
      {"sideEffectType", "MARGIN_BUY"},
      {"type", "MARKET"}},
     {"newOrderRespType", "positionSide"},
     R"(CM_BTCUSDT:Margin 开多成功!OrderID: \d+)"},
    {"CM,BTCUSDT,PD,*0.001,4,a",
     "/sapi/v1/margin/order",
     {{"side", "SELL"},
      {"quantity", "0.001"},
      {"isIsolated", "FALSE"},
      {"sideEffectType", "AUTO_REPAY"}},
     {},
     R"(CM_BTCUSDT:Margin 平多成功!OrderID: \d+)"},
    {"CM,BTCUSDT,KK,*0.001,5,a",
     "/sapi/v1/margin/order",
     {{"side", "SELL"},
      {"quantity", "0.001"},
      {"isIsolated", "FALSE"},
      {"sideEffectType", "MARGIN_BUY"}},
     {},
     R"(CM_BTCUSDT:Margin 开空成功!OrderID: \d+)"},
    {"CM,BTCUSDT,PK,*0.001,6,a",
     "/sapi/v1/margin/order",
     {{"side", "BUY"},
      {"quantity", "0.001"},
      {"isIsolated", "FALSE"},
      {"sideEffectType", "AUTO_REPAY"}},
     {},
     R"(CM_BTCUSDT:Margin 平空成功!OrderID: \d+)"},
    {"IM,BTCUSDT,KD,0.001,7,a",
     "/sapi/v1/margin/order",
     {{"symbol", "BTCUSDT"},
      {"side", "BUY"},
      {"quantity", "0.001"},
      {"isIsolated", "TRUE"},
      {"sideEffectType", "NO_SIDE_EFFECT"}},
     {},
     R"(IM_BTCUSDT:Margin 开多成功!OrderID: \d+)"},
    {"IM,BTCUSDT,PD,0.001,8,a",
     "/sapi/v1/margin/order",
     {{"side", "SELL"}, {"isIsolated", "TRUE"}, {"sideEffectType", "NO_SIDE_EFFECT"}},
     {},
     R"(IM_BTCUSDT:Margin 平多成功!OrderID: \d+)"},
    {"IM,BTCUSDT,KK,*0.001,9,a",
     "/sapi/v1/margin/order",
     {{"side", "SELL"},
      {"quantity", "0.001"},
      {"isIsolated", "TRUE"},
      {"sideEffectType", "MARGIN_BUY"}},
     {},
     R"(IM_BTCUSDT:Margin 开空成功!OrderID: \d+)"},
    {"IM,BTCUSDT,PK,*0.001,10,a",
     "/sapi/v1/margin/order",
     {{"side", "BUY"}, {"isIsolated", "TRUE"}, {"sideEffectType", "AUTO_REPAY"}},
     {},
     R"(IM_BTCUSDT:Margin 平空成功!OrderID: \d+)"},
    {"F,BTCUSDT,KD,0.01,11,a",
     "/fapi/v1/order",
     {{"symbol", "BTCUSDT"},
      {"side", "BUY"},
      {"type", "MARKET"},
      {"quantity", "0.01"},
      {"positionSide", "LONG"},
      {"newOrderRespType", ""}},
     {"reduceOnly", "isIsolated", "sideEffectType"},
     R"(F_BTCUSDT:开多成功!OrderID: \d+)"},
    {"F,BTCUSDT,PD,0.01,12,a",
     "/fapi/v1/order",
     {{"side", "SELL"}, {"positionSide", "LONG"}, {"newOrderRespType", ""}},
     {"reduceOnly"},
     R"(F_BTCUSDT:平多成功!OrderID: \d+)"},
    {"F,BTCUSDT,KK,0.01,13,a",
     "/fapi/v1/order",
     {{"side", "SELL"}, {"positionSide", "SHORT"}},
     {"reduceOnly"},
     R"(F_BTCUSDT:开空成功!OrderID: \d+)"},
    {"F,BTCUSDT,PK,0.01,14,a",
     "/fapi/v1/order",
     {{"side", "BUY"}, {"positionSide", "SHORT"}},
     {"reduceOnly"},
     R"(F_BTCUSDT:平空成功!OrderID: \d+)"},
    {"D,BTCUSD_PERP,KD,1,15,a",
     "/dapi/v1/order",
     {{"symbol", "BTCUSD_PERP"},
      {"side", "BUY"},
      {"type", "MARKET"},
      {"quantity", "1"},
      {"positionSide", "LONG"},
      {"newOrderRespType", ""}},
     {"reduceOnly"},
     R"(D_BTCUSD_PERP:开多成功!OrderID: \d+)"},
    {"D,BTCUSD_PERP,PD,1,16,a",
     "/dapi/v1/order",
     {{"side", "SELL"}, {"positionSide", "LONG"}},
     {},
     R"(D_BTCUSD_PERP:平多成功!OrderID: \d+)"},
    {"D,BTCUSD_PERP,KK,1,17,a",
     "/dapi/v1/order",
     {{"side", "SELL"}, {"positionSide", "SHORT"}},
     {},
     R"(D_BTCUSD_PERP:开空成功!OrderID: \d+)",
     true},
    {"D,BTCUSD_PERP,PK,1,18,a",
     "/dapi/v1/order",
     {{"side", "BUY"}, {"positionSide", "SHORT"}},
     {},
     R"(D_BTCUSD_PERP:平空成功!OrderID: \d+)"},
};

const char* snapshotKeyFor(const std::string& tag) {
  if (tag == "S") return "CTP#SpotACCOUNT=";
  if (tag == "CM") return "CTP#MarginACCOUNT=";
  if (tag == "IM") return "CTP#IsoMarginACCOUNT=";
  if (tag == "F") return "CTP#FutureAccount=";
  return "CTP#DeleveryAccount=";
}

TEST_F(OrdersSim, EveryRoutePlacesItsOrderWithExactParameters) {
  for (const RouteCase& c : kRouteCases) {
    SCOPED_TRACE(c.line);
    if (c.fresh) sim_->reset();
    clearJournal();
    const auto sent = runBatch(c.line);
    const auto fields = splitAll(c.line, ',');
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(matches(sent[0], "CTP#MSG=" + c.result));
    EXPECT_EQ(sent[1], "CTP#orderfinished=" + fields[4] + "," + fields[5]);
    EXPECT_TRUE(startsWith(sent[2], snapshotKeyFor(fields[0]))) << sent[2];

    const auto orders = journalOf(c.path);
    ASSERT_EQ(orders.size(), 1u);
    const auto& req = orders[0];
    EXPECT_EQ(req.method, "POST");
    EXPECT_TRUE(req.query.count("signature"));
    for (const auto& [name, value] : c.params) {
      ASSERT_TRUE(req.body.count(name)) << name;
      EXPECT_EQ(req.body.at(name), value) << name;
    }
    if (!c.params.count("symbol")) {
      EXPECT_EQ(req.body.at("symbol"), fields[1]);
    }
    for (const auto& name : c.absent) EXPECT_FALSE(req.body.count(name)) << name;
    const std::string tag = (fields[0] == "S" || fields[0] == "CM" || fields[0] == "IM")
                                ? std::string(orders::kDefaultSpotBrokerTag)
                                : std::string(orders::kDefaultFuturesBrokerTag);
    EXPECT_TRUE(matches(req.body.at("newClientOrderId"), tag + "[0-9a-f]{22}"));
  }
}

TEST_F(OrdersSim, QuantityRulesPerMarket) {
  // Spot keeps a leading marker as part of the quantity.
  runBatch("S,BTCUSDT,KD,*0.001,1,a");
  auto spot = journalOf("/api/v3/order");
  ASSERT_EQ(spot.size(), 1u);
  EXPECT_EQ(spot[0].body.at("quantity"), "*0.001");
  EXPECT_FALSE(spot[0].body.count("sideEffectType"));

  // A '*' anywhere marks the line; the first character is what goes.
  runBatch("CM,BTCUSDT,PD,0.0*01,2,a");
  auto margin = journalOf("/sapi/v1/margin/order");
  ASSERT_EQ(margin.size(), 1u);
  EXPECT_EQ(margin[0].body.at("quantity"), ".0*01");
  EXPECT_EQ(margin[0].body.at("sideEffectType"), "AUTO_REPAY");

  // Empty quantity: futures leaves it out, delivery sends it empty.
  runBatch("F,BTCUSDT,KD,,3,a");
  runBatch("D,BTCUSD_PERP,KD,,4,a");
  auto fut = journalOf("/fapi/v1/order");
  auto del = journalOf("/dapi/v1/order");
  ASSERT_EQ(fut.size(), 1u);
  ASSERT_EQ(del.size(), 1u);
  EXPECT_FALSE(fut[0].body.count("quantity"));
  ASSERT_TRUE(del[0].body.count("quantity"));
  EXPECT_EQ(del[0].body.at("quantity"), "");
}

TEST_F(OrdersSim, EachOrderCarriesAFreshClientOrderId) {
  runBatch("S,BTCUSDT,KD,0.001,1,a%S,BTCUSDT,KD,0.001,2,a");
  runBatch("F,BTCUSDT,KD,0.01,3,a%D,BTCUSD_PERP,KD,1,4,a");
  std::vector<std::string> ids;
  for (const auto& e : journal()) {
    if (e.body.count("newClientOrderId")) ids.push_back(e.body.at("newClientOrderId"));
  }
  ASSERT_EQ(ids.size(), 4u);
  for (const auto& id : ids) EXPECT_EQ(id.size(), 32u) << id;
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_NE(ids[2], ids[3]);
  EXPECT_TRUE(startsWith(ids[0], orders::kDefaultSpotBrokerTag));
  EXPECT_TRUE(startsWith(ids[2], orders::kDefaultFuturesBrokerTag));
  EXPECT_TRUE(startsWith(ids[3], orders::kDefaultFuturesBrokerTag));
}

TEST_F(OrdersSim, RefusedOrdersReportTheExchangeErrorInEachFamilysWording) {
  const std::string noBalance =
      "<APIError> code=-2010, msg=Account has insufficient balance for requested action.";
  const std::string noMargin = "<APIError> code=-2019, msg=Margin is insufficient.";
  const std::pair<std::string, std::string> refusals[] = {
      {"S,BTCUSDT,KD,5,1,a", "市价买入失败 SBTCUSDT," + noBalance},
      {"S,BTCUSDT,PD,5,1,a", "市价卖出失败SBTCUSDT" + noBalance},
      {"CM,BTCUSDT,KD,5,1,a", "开多失败CMBTCUSDT" + noBalance},
      {"IM,BTCUSDT,KK,5,1,a", "开空失败IMBTCUSDT" + noBalance},
      {"CM,BTCUSDT,PD,5,1,a", "error:CMBTCUSDT" + noBalance},
      {"CM,BTCUSDT,PK,5,1,a", "error CMBTCUSDT" + noBalance},
      {"F,BTCUSDT,KD,10,1,a", "开多error: FBTCUSDT" + noMargin},
      {"D,BTCUSD_PERP,KK,10000,1,a", "开空error: DBTCUSD_PERP" + noMargin},
  };
  for (const auto& [line, text] : refusals) {
    SCOPED_TRACE(line);
    const auto sent = runBatch(line);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0], "CTP#MSG=" + text);
    EXPECT_EQ(sent[1], "CTP#orderfinished=1,a");
  }
  // An answer that does not decode fails the line with the decoder's text; the batch goes on.
  fault(R"({"path":"/api/v3/order","action":"respond","status":200,"body":"<html>ok</html>"})");
  const auto sent = runBatch("S,BTCUSDT,KD,0.001,1,a%S,BTCUSDT,KD,0.001,2,b");
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_TRUE(startsWith(sent[0], "CTP#MSG=市价买入失败 SBTCUSDT,")) << sent[0];
  EXPECT_GT(sent[0].size(), std::string("CTP#MSG=市价买入失败 SBTCUSDT,").size());
  EXPECT_TRUE(matches(sent[3], R"(CTP#MSG=S_BTCUSDT:Spot 买入成功!OrderID: \d+)"));
}

TEST_F(OrdersSim, LinesOfABatchAreReportedOneAfterAnother) {
  const auto sent = runBatch("S,BTCUSDT,KD,0.001,7,x%F,BTCUSDT,KD,0.01,8,y");
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_TRUE(matches(sent[0], R"(CTP#MSG=S_BTCUSDT:Spot 买入成功!OrderID: \d+)"));
  EXPECT_EQ(sent[1], "CTP#orderfinished=7,x");
  EXPECT_TRUE(startsWith(sent[2], "CTP#SpotACCOUNT={"));
  EXPECT_TRUE(matches(sent[3], R"(CTP#MSG=F_BTCUSDT:开多成功!OrderID: \d+)"));
  EXPECT_EQ(sent[4], "CTP#orderfinished=8,y");
  EXPECT_TRUE(startsWith(sent[5], "CTP#FutureAccount={"));
  // The first line's order and snapshot reach the exchange before the second line's order.
  std::vector<std::string> paths;
  for (const auto& e : journal()) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/api/v3/order", "/api/v3/account", "/fapi/v1/order",
                                             "/fapi/v2/account"}));
}

TEST_F(OrdersSim, LinesWithoutARouteReportEmptyResults) {
  // Spot has no short side; an unknown market tag refreshes nothing; five fields is no order;
  // a trailing '%' adds an empty piece.
  const auto sent =
      runBatch("S,BTCUSDT,KK,1,7,x%X,BTCUSDT,KD,1,8,y%S,BTCUSDT,KD,0.001,9%s,BTCUSDT,KD,1,a,b%");
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[0], "CTP#MSG=");
  EXPECT_EQ(sent[1], "CTP#orderfinished=7,x");
  EXPECT_TRUE(startsWith(sent[2], "CTP#SpotACCOUNT={"));
  EXPECT_EQ(sent[3], "CTP#MSG=");
  EXPECT_EQ(sent[4], "CTP#orderfinished=8,y");
  // Market tags are matched exactly: "s" is not spot.
  EXPECT_EQ(sent[5], "CTP#MSG=");
  EXPECT_EQ(sent[6], "CTP#orderfinished=a,b");
  for (const auto& e : journal()) EXPECT_EQ(e.path, "/api/v3/account");
}

TEST_F(OrdersSim, TenBatchesPerCallAndTheRestInTheNext) {
  takeSent();
  for (int i = 0; i < 11; ++i) {
    ASSERT_TRUE(
        ctx_->cmdOrderQ.Enqueue("CTP#Order=Q,BTCUSDT,KD,1," + std::to_string(i) + ",z").ok());
  }
  doOrderTask(*ctx_, orders_);
  EXPECT_EQ(pollsSent(), 10u);
  auto first = takeSent();
  ASSERT_EQ(first.size(), 20u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(first[2 * i + 1], "CTP#orderfinished=" + std::to_string(i) + ",z");
  }
  doOrderTask(*ctx_, orders_);
  EXPECT_EQ(pollsSent(), 10u);
  auto second = takeSent();
  EXPECT_EQ(second, (std::vector<std::string>{"CTP#MSG=", "CTP#orderfinished=10,z"}));
  // An empty queue: only the ten polls.
  doOrderTask(*ctx_, orders_);
  EXPECT_EQ(pollsSent(), 10u);
  EXPECT_TRUE(takeSent().empty());
}

std::string spotFree(const std::string& snapshot, std::string_view asset) {
  simdjson::dom::parser parser;
  auto doc = snapshotJson(parser, snapshot);
  simdjson::dom::array balances;
  if (doc["balances"].get(balances) != simdjson::SUCCESS) return "<no balances>";
  for (auto b : balances) {
    std::string_view a, free;
    if (b["asset"].get(a) == simdjson::SUCCESS && a == asset &&
        b["free"].get(free) == simdjson::SUCCESS) {
      return std::string(free);
    }
  }
  return "<missing>";
}

std::string positionAmt(const std::string& snapshot, std::string_view symbol,
                        std::string_view side) {
  simdjson::dom::parser parser;
  auto doc = snapshotJson(parser, snapshot);
  simdjson::dom::array positions;
  if (doc["positions"].get(positions) != simdjson::SUCCESS) return "<no positions>";
  for (auto p : positions) {
    std::string_view s, ps, amt;
    if (p["symbol"].get(s) == simdjson::SUCCESS && s == symbol &&
        p["positionSide"].get(ps) == simdjson::SUCCESS && ps == side &&
        p["positionAmt"].get(amt) == simdjson::SUCCESS) {
      return std::string(amt);
    }
  }
  return "0";
}

double toNumber(const std::string& s) {
  return std::strtod(s.c_str(), nullptr);
}

TEST_F(OrdersSim, SnapshotAfterEachLineShowsTheOrdersEffect) {
  const std::string before = GetSpotAccount(*ctx_, {});
  ASSERT_TRUE(startsWith(before, "CTP#SpotACCOUNT={")) << before;
  const double btc0 = toNumber(spotFree(before, "BTC"));

  auto sent = runBatch("S,BTCUSDT,KD,0.5,1,a%S,BTCUSDT,PD,0.2,2,a");
  ASSERT_EQ(sent.size(), 6u);
  // The exchange takes its fee out of what is bought.
  EXPECT_NEAR(toNumber(spotFree(sent[2], "BTC")), btc0 + 0.5, 0.001);
  EXPECT_NEAR(toNumber(spotFree(sent[5], "BTC")), btc0 + 0.3, 0.001);

  sent = runBatch("F,BTCUSDT,KD,0.02,1,a%F,BTCUSDT,PD,0.005,2,a%D,BTCUSD_PERP,KK,3,3,a");
  ASSERT_EQ(sent.size(), 9u);
  EXPECT_NEAR(toNumber(positionAmt(sent[2], "BTCUSDT", "LONG")), 0.02, 1e-9);
  EXPECT_NEAR(toNumber(positionAmt(sent[5], "BTCUSDT", "LONG")), 0.015, 1e-9);
  EXPECT_NEAR(std::abs(toNumber(positionAmt(sent[8], "BTCUSD_PERP", "SHORT"))), 3, 1e-9);
}

TEST_F(OrdersSim, SnapshotsAskTheRightEndpointAndKeepTheWalletQuote) {
  EXPECT_TRUE(startsWith(GetWallet(*ctx_, {"WALLET", ""}), "CTP#Wallet=["));
  EXPECT_TRUE(startsWith(GetWallet(*ctx_, {"WALLET", "USDT"}), "CTP#Wallet=["));
  EXPECT_TRUE(startsWith(GetMarginAccount(*ctx_, {}), "CTP#MarginACCOUNT={\"created\":"));
  EXPECT_TRUE(
      startsWith(GetISOMarginAccount(*ctx_, {}), "CTP#IsoMarginACCOUNT={\"totalAssetOfBtc\":"));
  EXPECT_TRUE(startsWith(GetFutureAccount(*ctx_, {}), "CTP#FutureAccount={\"assets\":["));
  EXPECT_TRUE(startsWith(GetDeleveryAccount(*ctx_, {}), "CTP#DeleveryAccount={\"assets\":["));
  auto wallet = journalOf("/sapi/v1/asset/wallet/balance");
  ASSERT_EQ(wallet.size(), 2u);
  ASSERT_TRUE(wallet[0].query.count("quoteAsset"));
  EXPECT_EQ(wallet[0].query.at("quoteAsset"), "");
  EXPECT_EQ(wallet[1].query.at("quoteAsset"), "USDT");
  for (const auto& e : journal()) {
    EXPECT_EQ(e.method, "GET");
    EXPECT_TRUE(e.query.count("signature")) << e.path;
    EXPECT_FALSE(e.query.count("symbol")) << e.path;
    EXPECT_EQ(e.status, 200) << e.path;
  }
}

struct SnapshotOp {
  std::string (*op)(Context&, const std::vector<std::string>&);
  const char* path;
  const char* prefix;
};
const SnapshotOp kSnapshotOps[] = {
    {GetWallet, "/sapi/v1/asset/wallet/balance", "CTP#MSG=error in getwallet"},
    {GetSpotAccount, "/api/v3/account", "CTP#MSG=error in getspotaccount"},
    {GetMarginAccount, "/sapi/v1/margin/account", "CTP#MSG=error in getmarginaccount"},
    {GetISOMarginAccount, "/sapi/v1/margin/isolated/account",
     "CTP#MSG=error in getisomarginaccount"},
    {GetFutureAccount, "/fapi/v2/account", "CTP#MSG=error in getfutureaccount"},
    {GetDeleveryAccount, "/dapi/v1/account", "CTP#MSG=error in getdelevery account"},
};

TEST_F(OrdersSim, SnapshotFailuresCarryTheExchangeErrorText) {
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  for (const SnapshotOp& s : kSnapshotOps) {
    SCOPED_TRACE(s.path);
    const std::vector<std::string> fields{"CMD", "USDT"};
    fault(
        std::string(R"({"path":")") + s.path +
        R"(","action":"respond","status":400,"body":"{\"code\":-1021,\"msg\":\"Timestamp for this request is outside of the recvWindow.\"}"})");
    EXPECT_EQ(s.op(*ctx_, fields), std::string(s.prefix) +
                                       "<APIError> code=-1021, msg=Timestamp for this request is "
                                       "outside of the recvWindow.");
    fault(std::string(R"({"path":")") + s.path +
          R"(","action":"respond","status":502,"contentType":"text/html","body":")" + html +
          R"("})");
    EXPECT_EQ(s.op(*ctx_, fields), std::string(s.prefix) + "<APIError> rsp=" + html);
    // A 200 answer that is not the record: the decoder's text.
    fault(std::string(R"({"path":")") + s.path +
          R"(","action":"respond","status":200,"body":"not json"})");
    const std::string undecodable = s.op(*ctx_, fields);
    EXPECT_TRUE(startsWith(undecodable, s.prefix)) << undecodable;
    EXPECT_GT(undecodable.size(), std::string(s.prefix).size()) << undecodable;
  }
  // The failure goes out in place of the snapshot after an order.
  fault(R"({"path":"/api/v3/account","action":"respond","status":500,"body":"oops"})");
  const auto sent = runBatch("S,BTCUSDT,KK,1,7,x");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], "CTP#MSG=error in getspotaccount<APIError> rsp=oops");
}

TEST_F(OrdersSim, DustAndTransfersSendTheirParametersAndReport) {
  EXPECT_EQ(dust2bnb(*ctx_, "TINY"), "现货零钱BNB转换成功TINY");
  auto dust = journalOf("/sapi/v1/asset/dust");
  ASSERT_EQ(dust.size(), 1u);
  EXPECT_EQ(dust[0].method, "POST");
  EXPECT_EQ(dust[0].body, (std::map<std::string, std::string>{{"asset", "TINY"}}));

  // Both go through the universal transfer; the isolated one in two steps, through cross
  // margin.
  EXPECT_EQ(CrsMargin2Spot(*ctx_, "USDT", "1.5"), "全仓杠杆零钱转现货成功,USDT,1.5");
  auto cross = journalOf("/sapi/v1/asset/transfer");
  ASSERT_EQ(cross.size(), 1u);
  EXPECT_EQ(cross[0].method, "POST");
  EXPECT_EQ(cross[0].body, (std::map<std::string, std::string>{
                               {"type", "MARGIN_MAIN"}, {"asset", "USDT"}, {"amount", "1.5"}}));
  clearJournal();

  EXPECT_EQ(IsoMargin2Spot(*ctx_, "BTC", "0.001", "BTCUSDT"),
            "逐仓杠杆零钱转现货成功BTC,0.001,BTCUSDT");
  auto iso = journalOf("/sapi/v1/asset/transfer");
  ASSERT_EQ(iso.size(), 2u);
  EXPECT_EQ(iso[0].body, (std::map<std::string, std::string>{{"type", "ISOLATEDMARGIN_MARGIN"},
                                                             {"asset", "BTC"},
                                                             {"amount", "0.001"},
                                                             {"fromSymbol", "BTCUSDT"}}));
  EXPECT_EQ(iso[1].body, (std::map<std::string, std::string>{
                             {"type", "MARGIN_MAIN"}, {"asset", "BTC"}, {"amount", "0.001"}}));
  for (const auto& e : journal()) EXPECT_TRUE(e.query.count("signature")) << e.path;
}

TEST_F(OrdersSim, DustAndTransferFailures) {
  const std::string refusal =
      R"(","action":"respond","status":400,"body":"{\"code\":-5002,\"msg\":\"You have insufficient balance.\"}"})";
  const std::string err = "<APIError> code=-5002, msg=You have insufficient balance.";
  fault(R"({"path":"/sapi/v1/asset/dust)" + refusal);
  EXPECT_EQ(dust2bnb(*ctx_, "BTC;ETH"), "现货零钱BNB转换失败:" + err);
  fault(R"({"path":"/sapi/v1/asset/transfer)" + refusal);
  EXPECT_EQ(CrsMargin2Spot(*ctx_, "USDT", "1.5"), "全仓杠杆零钱转现货失败," + err);
  fault(R"({"path":"/sapi/v1/asset/transfer)" + refusal);
  EXPECT_EQ(IsoMargin2Spot(*ctx_, "BTC", "0.001", "BTCUSDT"), "逐仓杠杆零钱转现货失败," + err);
  // Two asset names joined by ';' go as one value.
  auto dust = journalOf("/sapi/v1/asset/dust");
  ASSERT_EQ(dust.size(), 1u);
  EXPECT_EQ(dust[0].body.at("asset"), "BTC;ETH");

  // A success answer that does not decode is a failure with the decoder's text; the transfer
  // may have happened.
  fault(R"({"path":"/sapi/v1/asset/transfer","action":"respond","status":200,"body":"[1]"})");
  const std::string bad = CrsMargin2Spot(*ctx_, "USDT", "1.5");
  EXPECT_TRUE(startsWith(bad, "全仓杠杆零钱转现货失败,")) << bad;
  EXPECT_TRUE(endsWith(bad, "; 1.5 USDT may have moved to spot")) << bad;
  EXPECT_GT(bad.size(),
            std::string("全仓杠杆零钱转现货失败,; 1.5 USDT may have moved to spot").size());
}

// A connection that breaks before the answer must not lead to the order being sent twice:
// libcurl would send it again on a fresh connection when the reused one fails before a byte
// of the answer, though the exchange may have placed it.
TEST_F(OrdersSim, AnOrderWhoseConnectionBreaksIsSentOnce) {
  for (const char* action : {"reset", "drop"}) {
    SCOPED_TRACE(action);
    ASSERT_FALSE(runBatch("S,BTCUSDT,KD,0.001,1,a").empty());  // leaves a connection to reuse
    const int64_t warm = journalOf("/api/v3/order").back().conn;
    clearJournal();
    fault(std::string(R"({"path":"/api/v3/order","action":")") + action + R"(","count":1})");
    const auto sent = runBatch("S,BTCUSDT,KD,0.001,2,b");
    ASSERT_EQ(sent.size(), 3u);
    const std::string prefix = "CTP#MSG=市价买入失败 SBTCUSDT,";
    EXPECT_TRUE(startsWith(sent[0], prefix)) << sent[0];
    EXPECT_GT(sent[0].size(), prefix.size()) << "no transport text";
    const auto orders = journalOf("POST", "/api/v3/order");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].conn, warm) << "the order did not go out on the warm connection";
  }
}

// Orders, snapshots and queries of a market share its warm connection: no handshake per order.
TEST_F(OrdersSim, OrdersGoOutOnTheWarmConnection) {
  ASSERT_FALSE(runBatch("S,BTCUSDT,KD,0.001,1,a").empty());
  const int64_t warm = journal().back().conn;
  clearJournal();
  const auto sent = runBatch(
      "S,BTCUSDT,KD,0.001,1,a%CM,BTCUSDT,KD,0.001,2,b%F,BTCUSDT,KD,0.01,3,c%D,BTCUSD_PERP,KD,1,4,"
      "d");
  ASSERT_EQ(sent.size(), 12u);
  const auto all = journal();
  ASSERT_EQ(all.size(), 8u);  // four orders, four snapshots
  for (const auto& e : all) EXPECT_EQ(e.conn, warm) << e.path;
}

// A connection the exchange ended while idle is found closed before use and replaced by one
// new connection; the order goes out once and succeeds.
TEST_F(OrdersSim, AConnectionClosedWhileIdleIsReplacedOnce) {
  ASSERT_FALSE(runBatch("S,BTCUSDT,KD,0.001,1,a").empty());
  const int64_t warm = journal().back().conn;
  clearJournal();
  const std::string closed = sim_->control("POST", "/_sim/connections/close-idle");
  ASSERT_NE(closed.find("\"closed\":"), std::string::npos) << closed;
  ASSERT_EQ(closed.find("\"closed\":0"), std::string::npos) << closed;
  const auto sent = runBatch("S,BTCUSDT,KD,0.001,2,b");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(matches(sent[0], "CTP#MSG=S_BTCUSDT:Spot 买入成功!OrderID: [0-9]+")) << sent[0];
  const auto all = journal();
  ASSERT_EQ(all.size(), 2u);  // the order and its snapshot
  EXPECT_EQ(all[0].path, "/api/v3/order");
  EXPECT_NE(all[0].conn, warm);
  EXPECT_EQ(all[1].conn, all[0].conn) << "more than one new connection";
}

// ---------------------------------------------------------------------------------------
// What an order's answer proves, and the look-up of an unknown outcome.

// The failure text of an order line's route with the given error text.
std::string failureText(const std::string& line, const std::string& err) {
  const auto f = splitAll(line, ',');
  const std::string key = f[0] + "_" + f[2];
  const std::string tail = f[0] + f[1] + err;
  if (key == "S_KD") return "市价买入失败 " + f[0] + f[1] + "," + err;
  if (key == "S_PD") return "市价卖出失败" + tail;
  if (f[0] == "CM" || f[0] == "IM") {
    const std::map<std::string, std::string> words{
        {"KD", "开多失败"}, {"KK", "开空失败"}, {"PD", "error:"}, {"PK", "error "}};
    return words.at(f[2]) + tail;
  }
  const std::map<std::string, std::string> words{
      {"KD", "开多"}, {"PK", "平空"}, {"KK", "开空"}, {"PD", "平多"}};
  return words.at(f[2]) + "error: " + tail;
}

// The success text's pattern of an order line's route with a given order id.
std::string successText(const std::string& line, int64_t orderId) {
  for (const RouteCase& c : kRouteCases) {
    if (c.line.substr(0, c.line.find(',', c.line.find(',', c.line.find(',') + 1) + 1)) ==
        line.substr(0, line.find(',', line.find(',', line.find(',') + 1) + 1))) {
      std::string text = c.result;
      text.replace(text.find(R"(\d+)"), 3, std::to_string(orderId));
      return text;
    }
  }
  ADD_FAILURE() << "no route case for " << line;
  return {};
}

class OrderOutcomeSim : public OrdersSim {
 protected:
  // Every order the simulator carried out since the last reset.
  std::vector<PlacedOrder> placed() { return placedOrders(*sim_); }
  static std::string pathOf(const std::string& line) {
    const std::string tag = line.substr(0, line.find(','));
    if (tag == "S") return "/api/v3/order";
    if (tag == "CM" || tag == "IM") return "/sapi/v1/margin/order";
    if (tag == "F") return "/fapi/v1/order";
    return "/dapi/v1/order";
  }
  // One fault on the order path (or another path) as the control interface takes it.
  void orderFault(const std::string& path, const std::string& fields, int count = 1) {
    fault(R"({"path":")" + path + R"(","count":)" + std::to_string(count) + "," + fields + "}");
  }
};

// An answer that is not the order (a proxy's empty object, the exchange's error record under
// 200, an id that is no integer) is never reported as a success, on any route.
TEST_F(OrderOutcomeSim, AnswersWithoutAnIntegerOrderIdAreNeverASuccess) {
  struct Answer {
    const char* name;
    const char* body;   // answered with status 200, the order not carried out
    std::string error;  // the error text the failure carries
    bool lookedUp;      // proves nothing, so the order is looked up
  };
  const Answer answers[] = {
      {"empty object", "{}",
       std::string("orderId: ") + simdjson::error_message(simdjson::NO_SUCH_FIELD), true},
      {"error record under 200",
       R"({\"code\":-2010,\"msg\":\"Account has insufficient balance for requested action.\"})",
       "<APIError> code=-2010, msg=Account has insufficient balance for requested action.", false},
      {"order id as text", R"({\"orderId\":\"28\",\"status\":\"FILLED\"})",
       std::string("orderId: ") + simdjson::error_message(simdjson::INCORRECT_TYPE), true},
  };
  for (const RouteCase& c : kRouteCases) {
    for (const Answer& a : answers) {
      SCOPED_TRACE(c.line + " / " + a.name);
      clearJournal();
      const std::string path = pathOf(c.line);
      orderFault(path, std::string(R"("action":"respond","status":200,"body":")") + a.body + "\"");
      const auto sent = runBatch(c.line);
      ASSERT_EQ(sent.size(), 3u);
      EXPECT_EQ(sent[0], "CTP#MSG=" + failureText(c.line, a.error));
      EXPECT_EQ(journalOf("POST", path).size(), 1u);
      EXPECT_EQ(journalOf("GET", path).size(), a.lookedUp ? 3u : 0u);
    }
  }
  EXPECT_TRUE(placed().empty());
}

// The order was carried out, then its answer was lost, failed with 5XX or said the outcome
// is unknown: the look-up finds it and the line reports the exchange's real id. The order is
// sent once; the look-up asks the order's own path, on a new connection.
TEST_F(OrderOutcomeSim, AnOrderTakenButNotAnsweredIsFoundByItsClientOrderId) {
  const char* lines[] = {"S,BTCUSDT,KD,0.001,1,a", "CM,BTCUSDT,KD,*0.001,2,a",
                         "IM,BTCUSDT,KD,0.001,3,a", "F,BTCUSDT,KD,0.01,4,a",
                         "D,BTCUSD_PERP,KD,1,5,a"};
  struct Fate {
    const char* name;
    const char* fields;
  };
  const Fate fates[] = {
      {"reset", R"("action":"reset","take":true)"},
      {"closed", R"("action":"drop","take":true)"},
      {"503", R"("action":"respond","take":true,"status":503,"body":"<html>busy</html>")"},
      {"-1007 under 408",
       R"("action":"respond","take":true,"status":408,"body":"{\"code\":-1007,\"msg\":\"Timeout waiting for response from backend server. Send status unknown; execution status unknown.\"}")"},
      {"-1006 under 200",
       R"("action":"respond","take":true,"status":200,"body":"{\"code\":-1006,\"msg\":\"An unexpected response was received from the message bus. Execution status unknown.\"}")"},
      {"cut answer", R"("action":"truncate","take":true)"},
  };
  for (const char* line : lines) {
    for (const Fate& fate : fates) {
      SCOPED_TRACE(std::string(line) + " / " + fate.name);
      sim_->reset();
      const std::string path = pathOf(line);
      orderFault(path, fate.fields);
      const auto sent = runBatch(line);
      ASSERT_EQ(sent.size(), 3u);
      const auto orders = placed();
      ASSERT_EQ(orders.size(), 1u);
      EXPECT_TRUE(matches(sent[0], "CTP#MSG=" + successText(line, orders[0].orderId)));
      const auto posts = journalOf("POST", path);
      ASSERT_EQ(posts.size(), 1u) << "the order was sent again";
      EXPECT_EQ(posts[0].body.at("newClientOrderId"), orders[0].clientOrderId);
      const auto lookups = journalOf("GET", path);
      ASSERT_EQ(lookups.size(), 1u);
      const auto& q = lookups[0].query;
      EXPECT_EQ(q.at("origClientOrderId"), orders[0].clientOrderId);
      EXPECT_EQ(q.at("symbol"), posts[0].body.at("symbol"));
      EXPECT_TRUE(q.count("signature"));
      if (posts[0].body.count("isIsolated")) {
        EXPECT_EQ(q.at("isIsolated"), posts[0].body.at("isIsolated"));
      } else {
        EXPECT_FALSE(q.count("isIsolated"));
      }
      EXPECT_NE(lookups[0].conn, posts[0].conn) << "the look-up reused the order's connection";
      EXPECT_EQ(lookups[0].status, 200);
    }
  }
}

// What the look-ups settle when they do not find the order at once.
TEST_F(OrderOutcomeSim, LookupsSettleOrKeepTheOutcomeUnknown) {
  const std::string line = "F,BTCUSDT,KK,0.01,1,a";
  const std::string path = "/fapi/v1/order";
  const std::string refused503 = "<APIError> rsp=<html>busy</html>";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int>> faults;  // fields and count, on the order path
    std::vector<std::pair<std::string, int>> lookupFaults;
    bool placedInSim;
    std::string result;  // pattern; "<id>" stands for the order's id
    size_t lookups;
  };
  const std::string unknown503 =
      "开空error: FBTCUSDToutcome unknown, order [-\\w]{32} may have "
      "been placed: <APIError> rsp=<html>busy</html>";
  const Case cases[] = {
      {"not taken, then broken: never placed",
       {{R"("action":"reset")", 1}},
       {},
       false,
       "开空error: FBTCUSDT.+",
       3},
      {"503 not taken: every look-up says it does not exist",
       {{R"("action":"respond","status":503,"body":"<html>busy</html>")", 1}},
       {},
       false,
       "开空error: FBTCUSDT" + refused503,
       3},
      {"look-ups that keep failing leave the outcome unknown",
       {{R"("action":"respond","take":true,"status":503,"body":"<html>busy</html>")", 1}},
       {{R"("action":"respond","status":500,"body":"<html>down</html>")", 3}},
       true,
       unknown503,
       3},
      {"found by the third look-up",
       {{R"("action":"respond","take":true,"status":503,"body":"<html>busy</html>")", 1}},
       {{R"("action":"reset")", 2}},
       true,
       "F_BTCUSDT:开空成功!OrderID: <id>",
       3},
      {"does not exist twice, then no answer: still unknown",
       {{R"("action":"respond","status":503,"body":"<html>busy</html>")", 1}},
       {{R"("action":"respond","status":400,"body":"{\"code\":-2013,\"msg\":\"Order does not exist.\"}")",
         2},
        {R"("action":"respond","status":502,"body":"<html>bad gateway</html>")", 1}},
       false,
       unknown503,
       3},
      {"another refusal is final: no look-up",
       {{R"("action":"respond","status":400,"body":"{\"code\":-4164,\"msg\":\"Order's notional must be no smaller than 100\"}")",
         1}},
       {},
       false,
       "开空error: FBTCUSDT<APIError> code=-4164, msg=Order's notional must be no smaller than 100",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    for (const auto& [fields, count] : c.faults) orderFault(path, fields, count);
    // Faults of a path are taken in turn; a look-up is a request of the same path.
    for (const auto& [fields, count] : c.lookupFaults) orderFault(path, fields, count);
    const auto sent = runBatch(line);
    ASSERT_EQ(sent.size(), 3u);
    const auto orders = placed();
    ASSERT_EQ(orders.size(), c.placedInSim ? 1u : 0u);
    std::string pattern = "CTP#MSG=" + c.result;
    if (c.placedInSim && pattern.find("<id>") != std::string::npos) {
      pattern.replace(pattern.find("<id>"), 4, std::to_string(orders[0].orderId));
    }
    EXPECT_TRUE(matches(sent[0], pattern));
    EXPECT_EQ(sent[1], "CTP#orderfinished=1,a");
    EXPECT_TRUE(startsWith(sent[2], "CTP#FutureAccount={")) << sent[2];
    EXPECT_EQ(journalOf("POST", path).size(), 1u) << "the order was sent again";
    EXPECT_EQ(journalOf("GET", path).size(), c.lookups);
  }
}

// A look-up answered with a ban (418 with Retry-After) bans the API: the later look-ups are
// not sent and the outcome stays unknown at once; the order is never sent again.
TEST_F(OrderOutcomeSim, ABanStopsTheLookupsAndLeavesTheOutcomeUnknown) {
  const std::string path = "/fapi/v1/order";
  orderFault(path, R"("action":"respond","take":true,"status":503,"body":"<html>busy</html>")", 1);
  orderFault(path,
             R"("action":"respond","status":418,"retryAfter":120,)"
             R"("body":"{\"code\":-1003,\"msg\":\"Way too much request weight used.\"}")",
             1);
  const auto sent = runBatch("F,BTCUSDT,KK,0.01,1,a");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_TRUE(matches(sent[0],
                      "CTP#MSG=开空error: FBTCUSDToutcome unknown, order [-\\w]{32} may have been "
                      "placed: <APIError> rsp=<html>busy</html>"))
      << sent[0];
  EXPECT_EQ(sent[1], "CTP#orderfinished=1,a");
  EXPECT_EQ(placed().size(), 1u);
  EXPECT_EQ(journalOf("POST", path).size(), 1u) << "the order was sent again";
  EXPECT_EQ(journalOf("GET", path).size(), 1u) << "a look-up went out during the ban";
}

// A margin order's look-up (GET, counted by address) answered 429 holds back the later
// look-ups alone: the outcome stays unknown at once, and the next margin order (POST, counted
// by account) still goes out and is placed.
TEST_F(OrderOutcomeSim, AHeldMarginLookUpLeavesMarginOrdersGoing) {
  const std::string path = "/sapi/v1/margin/order";
  orderFault(path, R"("action":"respond","take":true,"status":503,"body":"<html>busy</html>")", 1);
  orderFault(path,
             R"("action":"respond","status":429,"retryAfter":120,)"
             R"("body":"{\"code\":-1003,\"msg\":\"Too many requests.\"}")",
             1);
  auto sent = runBatch("CM,BTCUSDT,KD,0.001,1,a");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_TRUE(matches(sent[0],
                      "CTP#MSG=开多失败CMBTCUSDToutcome unknown, order [-\\w]{32} may "
                      "have been placed: <APIError> rsp=<html>busy</html>"))
      << sent[0];
  EXPECT_EQ(journalOf("GET", path).size(), 1u) << "a look-up went out while they were held";
  ASSERT_TRUE(ctx_->Spotclient->banRefusal("GET", path).has_value());
  EXPECT_FALSE(ctx_->Spotclient->banRefusal("POST", path).has_value());

  sent = runBatch("CM,BTCUSDT,KD,0.001,2,b");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_TRUE(matches(sent[0], R"(CTP#MSG=CM_BTCUSDT:Margin 开多成功!OrderID: \d+)")) << sent[0];
  EXPECT_EQ(sent[1], "CTP#orderfinished=2,b");
  EXPECT_EQ(journalOf("POST", path).size(), 2u);
  EXPECT_EQ(placed().size(), 2u);
}

// The base asset's free balance of a line's account, as the simulator's ledger holds it.
double baseBalance(ExsimProcess& sim, const std::string& tag) {
  simdjson::dom::parser p;
  const std::string state = sim.control("GET", "/_sim/state");
  simdjson::dom::element doc;
  EXPECT_EQ(p.parse(state).get(doc), simdjson::SUCCESS) << state;
  std::string_view v;
  simdjson::error_code err = simdjson::NO_SUCH_FIELD;
  if (tag == "S") err = doc["spot"]["BTC"].get(v);
  if (tag == "CM") err = doc["margin"]["BTC"]["free"].get(v);
  if (tag == "IM") err = doc["isolated"]["BTCUSDT"]["BTC"]["free"].get(v);
  return err == simdjson::SUCCESS ? std::stod(std::string(v)) : 0;
}

// A market order the exchange ended (a final status) with nothing filled is a failure naming
// the status and the reason; one it filled in part keeps its success text and says after the
// finished message how much of how much was filled and why the rest expired; any other status
// is placed. The ledger, and so the snapshot, moves by the filled part alone.
TEST_F(OrderOutcomeSim, MarketOrdersAreJudgedByTheirStatusAndWhatWasFilled) {
  enum class End { Failed, Partial, Placed };
  struct Case {
    const char* status;
    const char* executed;
    const char* reason;
    End end;
  };
  const Case cases[] = {
      {"EXPIRED", "0", "EXECUTION_RULE_PRICE_RANGE_EXCEEDED", End::Failed},
      {"EXPIRED_IN_MATCH", "0", "", End::Failed},
      {"REJECTED", "0", "", End::Failed},
      {"CANCELED", "0", "", End::Failed},
      {"EXPIRED", "0.0004", "EXECUTION_RULE_PRICE_RANGE_EXCEEDED", End::Partial},
      {"EXPIRED_IN_MATCH", "0.0004", "", End::Partial},
      {"CANCELED", "0.0004", "", End::Partial},
      {"FILLED", "0.001", "", End::Placed},
      {"PARTIALLY_FILLED", "0.0004", "", End::Placed},
  };
  struct Line {
    const char* text;
    double perFilled;  // how the base balance moves per unit filled
  };
  const Line lines[] = {{"S,BTCUSDT,KD,0.001,1,a", 0.999},
                        {"CM,BTCUSDT,KD,*0.001,2,a", 0.999},
                        {"IM,BTCUSDT,PD,0.001,3,a", -1}};
  for (const Line& line : lines) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(line.text) + " / " + c.status + " " + c.executed);
      sim_->reset();
      const std::string tag = std::string(line.text).substr(0, std::string(line.text).find(','));
      const double before = baseBalance(*sim_, tag);
      std::string fields = R"("action":"fill","orderStatus":")" + std::string(c.status) +
                           R"(","executedQty":")" + c.executed + "\"";
      if (*c.reason != '\0') fields += R"(,"expiryReason":")" + std::string(c.reason) + "\"";
      orderFault(pathOf(line.text), fields);
      const auto sent = runBatch(line.text);
      const auto orders = placed();
      ASSERT_EQ(orders.size(), 1u);
      EXPECT_EQ(journalOf("POST", pathOf(line.text)).size(), 1u);
      EXPECT_TRUE(journalOf("GET", pathOf(line.text)).empty()) << "an answered order looked up";
      const double filled = std::stod(c.executed);
      EXPECT_NEAR(baseBalance(*sim_, tag), before + filled * line.perFilled, 1e-9);
      if (c.end == End::Failed) {
        ASSERT_EQ(sent.size(), 3u);
        const std::string reason = *c.reason != '\0' ? std::string(": ") + c.reason : "";
        EXPECT_EQ(sent[0],
                  "CTP#MSG=" + failureText(line.text, "<order " + std::string(c.status) +
                                                          ", nothing filled" + reason + ">"));
        continue;
      }
      EXPECT_TRUE(matches(sent[0], "CTP#MSG=" + successText(line.text, orders[0].orderId)));
      EXPECT_TRUE(startsWith(sent[1], "CTP#orderfinished=")) << sent[1];
      if (c.end == End::Placed) {
        EXPECT_EQ(sent.size(), 3u);
        continue;
      }
      ASSERT_EQ(sent.size(), 4u);
      const std::string why =
          *c.reason != '\0' ? std::string(c.status) + ", " + c.reason : std::string(c.status);
      EXPECT_EQ(sent[2], "CTP#MSG=" + tag + "_BTCUSDT:order " + std::to_string(orders[0].orderId) +
                             " filled 0.00040000 of 0.00100000, the rest expired: " + why);
      EXPECT_TRUE(startsWith(sent[3], snapshotKeyFor(tag))) << sent[3];
    }
  }
}

// Futures and delivery answer ACK by default: NEW with nothing executed yet is placed, never
// failed, whatever became of the order. A look-up that finds it ended is judged by the table.
TEST_F(OrderOutcomeSim, FuturesAndDeliveryAreJudgedOnlyWhereTheyShowAFinalStatus) {
  struct Case {
    const char* line;
    std::string fields;
    std::string result;      // pattern; "<id>" stands for the order's id
    std::string partFilled;  // after the finished message; "" : none
    size_t lookups;
  };
  const Case cases[] = {
      {"F,BTCUSDT,KK,0.01,1,a", R"("action":"fill","orderStatus":"EXPIRED","executedQty":"0")",
       "F_BTCUSDT:开空成功!OrderID: <id>", "", 0},
      {"F,BTCUSDT,KK,0.01,1,a",
       R"("action":"drop","take":true,"orderStatus":"EXPIRED","executedQty":"0")",
       "开空error: FBTCUSDT<order EXPIRED, nothing filled>", "", 1},
      {"D,BTCUSD_PERP,KD,2,2,b",
       R"("action":"reset","take":true,"orderStatus":"EXPIRED_IN_MATCH","executedQty":"1")",
       "D_BTCUSD_PERP:开多成功!OrderID: <id>",
       "D_BTCUSD_PERP:order <id> filled 1 of 2, the rest expired: EXPIRED_IN_MATCH", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    sim_->reset();
    orderFault(pathOf(c.line), c.fields);
    const auto sent = runBatch(c.line);
    const auto orders = placed();
    ASSERT_EQ(orders.size(), 1u);
    const auto withId = [&](std::string text) {
      while (text.find("<id>") != std::string::npos) {
        text.replace(text.find("<id>"), 4, std::to_string(orders[0].orderId));
      }
      return text;
    };
    ASSERT_EQ(sent.size(), c.partFilled.empty() ? 3u : 4u);
    EXPECT_EQ(sent[0], "CTP#MSG=" + withId(c.result));
    if (!c.partFilled.empty()) {
      EXPECT_EQ(sent[2], "CTP#MSG=" + withId(c.partFilled));
    }
    EXPECT_EQ(journalOf("POST", pathOf(c.line)).size(), 1u);
    EXPECT_EQ(journalOf("GET", pathOf(c.line)).size(), c.lookups);
  }
}

// The look-ups of an unknown outcome judge the order they find by the same table, and an
// order whose client order id is not the one sent is someone else's.
TEST_F(OrderOutcomeSim, LookupsJudgeTheOrderTheyFindAndOnlyOurs) {
  const std::string line = "S,BTCUSDT,KD,0.001,1,a";
  const std::string path = "/api/v3/order";
  const std::string reason = "EXECUTION_RULE_PRICE_RANGE_EXCEEDED";
  const std::string lost = R"("action":"drop","take":true,"orderStatus":"EXPIRED",)"
                           R"("expiryReason":")" +
                           reason + R"(","executedQty":)";

  orderFault(path, lost + R"("0")");
  auto sent = runBatch(line);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0],
            "CTP#MSG=" + failureText(line, "<order EXPIRED, nothing filled: " + reason + ">"));
  EXPECT_EQ(journalOf("GET", path).size(), 1u);

  sim_->reset();
  orderFault(path, lost + R"("0.0004")");
  sent = runBatch(line);
  ASSERT_EQ(sent.size(), 4u);
  auto orders = placed();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_TRUE(matches(sent[0], "CTP#MSG=" + successText(line, orders[0].orderId)));
  EXPECT_EQ(sent[2], "CTP#MSG=S_BTCUSDT:order " + std::to_string(orders[0].orderId) +
                         " filled 0.00040000 of 0.00100000, the rest expired: EXPIRED, " + reason);

  // Every look-up answers with another order: not ours, so the outcome stays unknown.
  sim_->reset();
  orderFault(path, R"("action":"respond","status":503,"body":"<html>busy</html>")");
  orderFault(path,
             R"("action":"respond","status":200,"body":"{\"symbol\":\"BTCUSDT\",\"orderId\":5,)"
             R"(\"clientOrderId\":\"someone-else\",\"status\":\"FILLED\",\"origQty\":\"1\",)"
             R"(\"executedQty\":\"1\"}")",
             3);
  sent = runBatch(line);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(matches(sent[0],
                      "CTP#MSG=市价买入失败 SBTCUSDT,outcome unknown, order [-\\w]{32} "
                      "may have been placed: <APIError> rsp=<html>busy</html>"))
      << sent[0];
  EXPECT_EQ(journalOf("GET", path).size(), 3u);
}

// A look-up is a repeatable GET with a short time limit of its own, and all of them end by
// one deadline: look-ups that hang leave the outcome unknown long before an order's 30 s.
TEST_F(OrderOutcomeSim, HangingLookupsEndByTheirLimitAndTheDeadline) {
  const std::string line = "F,BTCUSDT,KK,0.01,1,a";
  const std::string path = "/fapi/v1/order";
  struct Case {
    const char* name;
    std::chrono::milliseconds limit, deadline;
    size_t maxLookups;
  };
  const Case cases[] = {
      {"each look-up's own limit", std::chrono::milliseconds(300), std::chrono::seconds(20), 3},
      {"the deadline cuts the look-ups short", std::chrono::seconds(20),
       std::chrono::milliseconds(500), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    orders_.lookupTimeLimit = c.limit;
    orders_.verdictDeadline = c.deadline;
    orderFault(path, R"("action":"respond","take":true,"status":503,"body":"<html>busy</html>")");
    orderFault(path, R"("action":"hang")", 3);
    const auto started = std::chrono::steady_clock::now();
    const auto sent = runBatch(line);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_TRUE(matches(sent[0],
                        "CTP#MSG=开空error: FBTCUSDToutcome unknown, order [-\\w]{32} may "
                        "have been placed: <APIError> rsp=<html>busy</html>"))
        << sent[0];
    const size_t lookups = journalOf("GET", path).size();
    EXPECT_LE(lookups, c.maxLookups);
    // Hanging look-ups under the order's own 30 s limit would take 90 s.
    EXPECT_LT(took, std::chrono::seconds(60));
  }
}

// A transfer or a dust conversion succeeds only with its record: a transfer number, a dust
// conversion's totals and list. Anything else is a failure with the decoder's or the
// exchange's text, and nothing is sent again or looked up.
TEST_F(OrderOutcomeSim, TransfersAndDustNeedTheirRecord) {
  struct Kind {
    const char* name;
    const char* path;
    const char* firstType;  // the step the answer is given to; nullptr: any request
    std::string (*run)(Context&);
    const char* failure;
    const char* unclear;  // what a transfer adds when the answer proves neither
    size_t requestsOnSuccess;
  };
  const Kind kinds[] = {
      {"dust", "/sapi/v1/asset/dust", nullptr, [](Context& ctx) { return dust2bnb(ctx, "TINY"); },
       "现货零钱BNB转换失败:", "", 1},
      {"cross", "/sapi/v1/asset/transfer", "MARGIN_MAIN",
       [](Context& ctx) { return CrsMargin2Spot(ctx, "USDT", "1.5"); }, "全仓杠杆零钱转现货失败,",
       "; 1.5 USDT may have moved to spot", 1},
      {"isolated", "/sapi/v1/asset/transfer", "ISOLATEDMARGIN_MARGIN",
       [](Context& ctx) { return IsoMargin2Spot(ctx, "BTC", "0.001", "BTCUSDT"); },
       "逐仓杠杆零钱转现货失败,", "; 0.001 BTC may have moved to cross margin", 2},
  };
  const std::string missing = std::string(": ") + simdjson::error_message(simdjson::NO_SUCH_FIELD);
  struct Answer {
    const char* body;
    std::string transferError;  // what a transfer reports
    bool transferUnclear;       // the transfer may have happened
    std::string dustError;      // what a dust conversion reports
  };
  const Answer answers[] = {
      {"{}", "tranId" + missing, true, "totalTransfered" + missing},
      {R"({\"code\":-3041,\"msg\":\"Balance is not enough\"})",
       "<APIError> code=-3041, msg=Balance is not enough", false,
       "<APIError> code=-3041, msg=Balance is not enough"},
      {R"({\"tranId\":\"100000001\",\"totalTransfered\":\"0.1\"})",
       std::string("tranId: ") + simdjson::error_message(simdjson::INCORRECT_TYPE), true,
       "transferResult" + missing},
      {R"({\"code\":0,\"msg\":\"\",\"tranId\":100000001,\"totalTransfered\":\"0.1\",\"transferResult\":[]})",
       "", false, ""},
  };
  for (const Kind& k : kinds) {
    const bool dust = std::string_view(k.name) == "dust";
    for (const Answer& a : answers) {
      SCOPED_TRACE(std::string(k.name) + " " + a.body);
      sim_->reset();
      const std::string match =
          k.firstType ? std::string(R"(,"match":{"type":")") + k.firstType + "\"}" : "";
      fault(std::string(R"({"path":")") + k.path + R"(","action":"respond","status":200,"body":")" +
            a.body + "\"" + match + "}");
      const std::string reply = k.run(*ctx_);
      const std::string& err = dust ? a.dustError : a.transferError;
      if (err.empty()) {
        EXPECT_NE(reply.find("成功"), std::string::npos) << reply;
        EXPECT_EQ(journal().size(), k.requestsOnSuccess);
      } else {
        EXPECT_EQ(reply, k.failure + err + (a.transferUnclear ? k.unclear : ""));
        EXPECT_EQ(journal().size(), 1u) << "sent again, looked up or a second step sent";
      }
    }
  }
}

// Each step of a transfer is sent once; the second only after the first clearly succeeded. A
// step that ends unclear, or a refused second step, says where the amount is or may be.
TEST_F(OrderOutcomeSim, TransferStepsEndClearlyOrSayWhereTheAmountIs) {
  const std::string refused =
      R"("action":"respond","status":400,"body":"{\"code\":-3041,\"msg\":\"Balance is not enough\"}")";
  const std::string refusedText = "<APIError> code=-3041, msg=Balance is not enough";
  const std::string busy =
      R"("action":"respond","take":true,"status":503,"body":"<html>busy</html>")";
  const std::string unknown1007 =
      R"("action":"respond","take":true,"status":400,"body":"{\"code\":-1007,\"msg\":\"Timeout waiting for response from backend server. Send status unknown; execution status unknown.\"}")";
  struct Case {
    const char* name;
    bool isolated;
    const char* faultType;  // the step the fault meets; nullptr: none
    std::string fault;
    std::string error;  // empty: the transport's own text
    const char* where;  // "" : nothing added
    std::vector<std::string> typesSent;
    bool success;
  };
  const Case cases[] = {
      {"cross done", false, nullptr, "", "", "", {"MARGIN_MAIN"}, true},
      {"cross refused", false, "MARGIN_MAIN", refused, refusedText, "", {"MARGIN_MAIN"}, false},
      {"cross 503",
       false,
       "MARGIN_MAIN",
       busy,
       "<APIError> rsp=<html>busy</html>",
       "; 1.5 USDT may have moved to spot",
       {"MARGIN_MAIN"},
       false},
      {"cross taken, connection dropped",
       false,
       "MARGIN_MAIN",
       R"("action":"drop","take":true)",
       "",
       "; 1.5 USDT may have moved to spot",
       {"MARGIN_MAIN"},
       false},
      {"isolated done", true, nullptr, "", "", "", {"ISOLATEDMARGIN_MARGIN", "MARGIN_MAIN"}, true},
      {"first step refused",
       true,
       "ISOLATEDMARGIN_MARGIN",
       refused,
       refusedText,
       "",
       {"ISOLATEDMARGIN_MARGIN"},
       false},
      {"first step 503",
       true,
       "ISOLATEDMARGIN_MARGIN",
       busy,
       "<APIError> rsp=<html>busy</html>",
       "; 0.001 BTC may have moved to cross margin",
       {"ISOLATEDMARGIN_MARGIN"},
       false},
      {"first step -1007",
       true,
       "ISOLATEDMARGIN_MARGIN",
       unknown1007,
       "<APIError> code=-1007, msg=Timeout waiting for response from backend server. Send status "
       "unknown; execution status unknown.",
       "; 0.001 BTC may have moved to cross margin",
       {"ISOLATEDMARGIN_MARGIN"},
       false},
      {"second step refused",
       true,
       "MARGIN_MAIN",
       refused,
       refusedText,
       "; 0.001 BTC is in cross margin",
       {"ISOLATEDMARGIN_MARGIN", "MARGIN_MAIN"},
       false},
      {"second step taken, connection reset",
       true,
       "MARGIN_MAIN",
       R"("action":"reset","take":true)",
       "",
       "; 0.001 BTC may be in cross margin or spot",
       {"ISOLATEDMARGIN_MARGIN", "MARGIN_MAIN"},
       false},
      {"second step 503",
       true,
       "MARGIN_MAIN",
       busy,
       "<APIError> rsp=<html>busy</html>",
       "; 0.001 BTC may be in cross margin or spot",
       {"ISOLATEDMARGIN_MARGIN", "MARGIN_MAIN"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_->reset();
    if (c.faultType) {
      fault(R"({"path":"/sapi/v1/asset/transfer","match":{"type":")" + std::string(c.faultType) +
            "\"}," + c.fault + "}");
    }
    const std::string reply = c.isolated ? IsoMargin2Spot(*ctx_, "BTC", "0.001", "BTCUSDT")
                                         : CrsMargin2Spot(*ctx_, "USDT", "1.5");
    const std::string failure = c.isolated ? "逐仓杠杆零钱转现货失败," : "全仓杠杆零钱转现货失败,";
    if (c.success) {
      EXPECT_EQ(reply, c.isolated ? "逐仓杠杆零钱转现货成功BTC,0.001,BTCUSDT"
                                  : "全仓杠杆零钱转现货成功,USDT,1.5");
    } else if (!c.error.empty()) {
      EXPECT_EQ(reply, failure + c.error + c.where);
    } else {
      EXPECT_TRUE(startsWith(reply, failure)) << reply;
      EXPECT_TRUE(endsWith(reply, c.where)) << reply;
      EXPECT_GT(reply.size(), failure.size() + std::string(c.where).size()) << "no error text";
    }
    std::vector<std::string> types;
    for (const auto& e : journalOf("POST", "/sapi/v1/asset/transfer")) {
      types.push_back(e.body.count("type") ? e.body.at("type") : "");
    }
    EXPECT_EQ(types, c.typesSent) << "a step was sent again, or sent after an unclear one";
    for (const char* removed : {"/sapi/v1/margin/transfer", "/sapi/v1/margin/isolated/transfer"}) {
      EXPECT_TRUE(journalOf(removed).empty()) << removed;
    }
  }
}

}  // namespace
}  // namespace qex
