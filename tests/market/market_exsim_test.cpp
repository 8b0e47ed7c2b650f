// KLINE, PRICE, PAIRS and FILTER against the exchange simulator over TLS on loopback; the
// simulator's journal shows what was asked.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/core/terminal_port.h"
#include "bridge/exchange/client.h"
#include "bridge/market/filters.h"
#include "bridge/market/klines.h"
#include "bridge/market/prices.h"
#include "common/text.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/send_capture.h"
#include "tests/support/wait.h"

using namespace qex;

namespace {

struct Asked {
  std::string method;
  std::string path;
  std::map<std::string, std::string> query;
  bool apiKeyHeader = false;
};

std::vector<Asked> parseJournal(const std::string& text) {
  std::vector<Asked> out;
  simdjson::dom::parser parser;
  simdjson::dom::element doc = parser.parse(text);
  for (simdjson::dom::element e : doc.get_array()) {
    Asked a;
    a.method = std::string(std::string_view(e["method"]));
    a.path = std::string(std::string_view(e["path"]));
    for (auto field : e["query"].get_object()) {
      a.query[std::string(field.key)] = std::string(std::string_view(field.value));
    }
    simdjson::dom::element key;
    a.apiKeyHeader = !e["headers"]["x-mbx-apikey"].get(key);
    out.push_back(std::move(a));
  }
  return out;
}

// Records of a reply after its key, each without its leading ";".
std::vector<std::string> records(const std::string& reply, std::string_view key) {
  EXPECT_TRUE(startsWith(reply, key)) << reply.substr(0, 200);
  std::vector<std::string> out;
  std::string_view body = std::string_view(reply).substr(key.size());
  if (body.empty()) return out;
  EXPECT_EQ(body[0], ';');
  for (auto& r : splitAll(body.substr(1), ';')) out.push_back(r);
  return out;
}

std::string jsonQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class MarketExsim : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new ExsimProcess();
    auto http = std::make_shared<exchange::HttpClient>(sim_->caFile());
    const std::string secret = sim_->configValue("secretkey");
    auto make = [&] {
      return std::make_shared<exchange::Client>(http, sim_->baseUrl(), sim_->configValue("apikey"),
                                                exchange::wrapPem(secret),
                                                exchange::keyTypeFor(secret));
    };
    clients_ = {make(), make(), make()};
  }
  static void TearDownTestSuite() {
    clients_ = {};
    delete sim_;
    sim_ = nullptr;
  }
  void SetUp() override {
    sim_->reset();
    ctx_->Spotclient = clients_[0];
    ctx_->Futureclient = clients_[1];
    ctx_->Deleveryclient = clients_[2];
  }

  std::vector<Asked> asked() { return parseJournal(sim_->journal()); }
  std::vector<std::string> pageSizes(const std::string& path) {
    std::vector<std::string> out;
    for (auto& a : asked()) {
      if (a.path == path) out.push_back(a.query["limit"]);
    }
    return out;
  }
  void fault(const std::string& path, const std::string& body, int status = 200, int count = 1) {
    sim_->control("POST", "/_sim/fault",
                  "{\"path\":\"" + path + "\",\"count\":" + std::to_string(count) +
                      ",\"action\":\"respond\",\"status\":" + std::to_string(status) +
                      ",\"contentType\":\"application/json\",\"body\":" + jsonQuote(body) + "}");
  }

  static ExsimProcess* sim_;
  static std::array<std::shared_ptr<exchange::Client>, 3> clients_;
  std::shared_ptr<Context> ctx_ = std::make_shared<Context>();
  market::KlineWaits waits_;
  market::FilterCache filters_;
  SendCapture sent_{*ctx_};
};
ExsimProcess* MarketExsim::sim_ = nullptr;
std::array<std::shared_ptr<exchange::Client>, 3> MarketExsim::clients_;

int64_t barTime(const std::string& record) {
  return *parseDecimal(splitAll(record, ',')[2]);
}

}  // namespace

TEST_F(MarketExsim, KlineCountsPageBackwardsWithoutTheFormingBar) {
  struct Case {
    const char* count;
    size_t klines;
    std::vector<std::string> pages;
  };
  const std::vector<Case> cases = {
      {"2", 0, {}},
      {"3", 2, {"3"}},
      {"1000", 999, {"1000"}},
      {"1001", 999, {"1000"}},
      {"1002", 1002, {"1000", "3"}},
      {"2500", 2500, {"1000", "1000", "501"}},
  };
  for (const Case& c : cases) {
    sim_->control("POST", "/_sim/journal/clear");
    const int64_t before = exchange::nowMillis();
    std::string reply = GetKline(*ctx_, waits_, {"KLINE", "S", "BTCUSDT", "1m", c.count});
    auto recs = records(reply, "CTP#KLINE=");
    ASSERT_EQ(recs.size(), c.klines) << c.count;
    EXPECT_EQ(pageSizes("/api/v3/klines"), c.pages) << c.count;
    auto journal = asked();
    for (size_t i = 0; i < journal.size(); ++i) {
      EXPECT_EQ(journal[i].method, "GET");
      EXPECT_EQ(journal[i].query.count("startTime"), 0u);
      EXPECT_EQ(journal[i].query["symbol"], "BTCUSDT");
      EXPECT_EQ(journal[i].query["interval"], "1m");
      EXPECT_FALSE(journal[i].apiKeyHeader);
      if (i == 0) {
        EXPECT_GE(*parseDecimal(journal[i].query["endTime"]), before);
      }
    }
    for (size_t i = 0; i < recs.size(); ++i) {
      ASSERT_TRUE(startsWith(recs[i], "S_BTCUSDT,1,")) << recs[i];
      ASSERT_EQ(splitAll(recs[i], ',').size(), 8u) << recs[i];
      if (i > 0) {
        ASSERT_EQ(barTime(recs[i]), barTime(recs[i - 1]) + 60) << c.count << " at " << i;
      }
    }
    if (!recs.empty()) {
      // The newest record is the last completed minute, ending at most a minute before now.
      const int64_t last = barTime(recs.back());
      EXPECT_EQ(last % 60, 0);
      EXPECT_LE(last, exchange::nowMillis() / 1000);
      EXPECT_GE(last, before / 1000 - 120);
    }
  }
  EXPECT_TRUE(sent_.all().empty());
}

TEST_F(MarketExsim, KlineTextsReachTheRecordsExactlyAsSent) {
  std::string reply = GetKline(*ctx_, waits_, {"KLINE", "S", "ETHUSDT", "1h", "3"});
  auto journal = asked();
  ASSERT_EQ(journal.size(), 1u);
  // Ask the same page again and compare the raw texts.
  exchange::Request req;
  req.path = "/api/v3/klines";
  req.params = {{"symbol", "ETHUSDT"},
                {"interval", "1h"},
                {"limit", "3"},
                {"endTime", journal[0].query["endTime"]}};
  auto body = ctx_->Spotclient->call(req);
  ASSERT_TRUE(body.ok()) << body.error();
  simdjson::dom::parser parser;
  simdjson::dom::array page = parser.parse(*body).get_array();
  std::string expected = "CTP#KLINE=";
  size_t i = 0;
  for (simdjson::dom::element k : page) {
    if (++i == 3) break;  // the forming bar
    expected += ";S_ETHUSDT,60," + std::to_string(int64_t(k.at(6)) / 1000 + 1);
    for (size_t f = 1; f <= 5; ++f) {
      expected += ',';
      expected += std::string_view(k.at(f));
    }
  }
  EXPECT_EQ(reply, expected);
}

TEST_F(MarketExsim, KlineMarketsByTag) {
  struct Case {
    const char* tag;
    const char* symbol;
    const char* path;
  };
  for (auto c :
       {Case{"CM", "ETHUSDT", "/api/v3/klines"}, Case{"IM", "BNBUSDT", "/api/v3/klines"},
        Case{"F", "BTCUSDT", "/fapi/v1/klines"}, Case{"D", "BTCUSD_PERP", "/dapi/v1/klines"}}) {
    sim_->control("POST", "/_sim/journal/clear");
    auto recs = records(GetKline(*ctx_, waits_, {"KLINE", c.tag, c.symbol, "5m", "4", "ignored"}),
                        "CTP#KLINE=");
    ASSERT_EQ(recs.size(), 3u) << c.tag;
    for (auto& r : recs) {
      EXPECT_TRUE(startsWith(r, std::string(c.tag) + "_" + c.symbol + ",5,")) << r;
    }
    auto journal = asked();
    ASSERT_EQ(journal.size(), 1u) << c.tag;
    EXPECT_EQ(journal[0].path, c.path);
    EXPECT_EQ(journal[0].query["symbol"], c.symbol);
  }
}

TEST_F(MarketExsim, KlineUnknownTagOrCountAsksNothing) {
  for (auto fields : std::vector<std::vector<std::string>>{{"KLINE", "s", "BTCUSDT", "1m", "500"},
                                                           {"KLINE", "X", "BTCUSDT", "1m", "500"},
                                                           {"KLINE", "S", "BTCUSDT", "1m", "abc"},
                                                           {"KLINE", "S", "BTCUSDT", "1m", "0"},
                                                           {"KLINE", "F", "BTCUSDT", "1m", "2"}}) {
    EXPECT_EQ(GetKline(*ctx_, waits_, fields), "CTP#KLINE=");
  }
  EXPECT_TRUE(asked().empty());
}

TEST_F(MarketExsim, KlineIntervalMinutesAndTimeZones) {
  struct Case {
    const char* interval;
    const char* minutes;
  };
  for (auto c : {Case{"1s", "0"}, Case{"1w", "10080"}, Case{"1M", "43200"}}) {
    auto recs =
        records(GetKline(*ctx_, waits_, {"KLINE", "S", "BTCUSDT", c.interval, "3"}), "CTP#KLINE=");
    ASSERT_EQ(recs.size(), 2u) << c.interval;
    EXPECT_EQ(splitAll(recs[0], ',')[1], c.minutes) << c.interval;
  }

  // Daily bars: the same klines in all three answers unless a day ends in between.
  auto utc = records(GetKline(*ctx_, waits_, {"KLINE", "F", "ETHUSDT", "1d", "5"}), "CTP#KLINE=");
  ctx_->timezone_offset = 8 * 3600;
  auto east = records(GetKline(*ctx_, waits_, {"KLINE", "F", "ETHUSDT", "1d", "5"}), "CTP#KLINE=");
  ctx_->timezone_offset = -5 * 3600;
  auto west = records(GetKline(*ctx_, waits_, {"KLINE", "F", "ETHUSDT", "1d", "5"}), "CTP#KLINE=");
  ASSERT_EQ(utc.size(), 4u);
  ASSERT_EQ(east.size(), 4u);
  ASSERT_EQ(west.size(), 4u);
  for (size_t i = 0; i < utc.size(); ++i) {
    EXPECT_EQ(barTime(utc[i]) % 86400, 0);
    EXPECT_EQ(barTime(east[i]), barTime(utc[i]) + 28800);
    EXPECT_EQ(barTime(west[i]), barTime(utc[i]) - 18000);
  }
}

TEST_F(MarketExsim, KlineFailureAnswersAnErrorAndQueuesTheCommandAgain) {
  std::string reply = GetKline(*ctx_, waits_, {"KLINE", "S", "NOPEUSDT", "1m", "500"});
  EXPECT_EQ(reply,
            "CTP#MSG=error in getkline S,NOPEUSDT,1m,500error=获取K线失败: <APIError> "
            "code=-1121, msg=Invalid symbol.");
  auto queued = ctx_->cmdq.tryTake();
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(*queued, "KLINE,S,NOPEUSDT,1m,500");
  EXPECT_FALSE(ctx_->cmdq.tryTake().has_value());

  // A refused request (rate limit) is answered the same way.
  fault("/api/v3/klines", R"({"code":-1003,"msg":"Too many requests."})", 429, 1);
  sim_->control("POST", "/_sim/journal/clear");
  reply = GetKline(*ctx_, waits_, {"KLINE", "CM", "BTCUSDT", "1m", "1500"});
  EXPECT_EQ(reply,
            "CTP#MSG=error in getkline CM,BTCUSDT,1m,1500error=获取K线失败: <APIError> "
            "code=-1003, msg=Too many requests.");
  EXPECT_EQ(*ctx_->cmdq.tryTake(), "KLINE,CM,BTCUSDT,1m,1500");

  // A full queue drops the retry without a word.
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(ctx_->cmdq.Enqueue("filler").ok());
  reply = GetKline(*ctx_, waits_, {"KLINE", "F", "NOPE", "1m", "10"});
  EXPECT_TRUE(startsWith(reply, "CTP#MSG=error in getkline F,NOPE,1m,10error=")) << reply;
  int left = 0;
  while (auto t = ctx_->cmdq.tryTake()) {
    EXPECT_EQ(*t, "filler");
    ++left;
  }
  EXPECT_EQ(left, 99);
}

// A kline command that fails because its API is banned waits for the ban's end instead of
// going back to cmdq: it is answered once, an identical one is not answered again, at most
// 20 wait (the oldest is answered and dropped for a 21st), and once the ban is over they go
// to cmdq's tail in order.
TEST_F(MarketExsim, KlineFailingForABanWaitsForItsEnd) {
  // A client of its own: the ban stays with it, away from the suite's shared clients.
  ctx_->Futureclient =
      std::make_shared<exchange::Client>(std::make_shared<exchange::HttpClient>(sim_->caFile()),
                                         sim_->baseUrl(), "", "", exchange::KeyType::ED25519);
  sim_->control("POST", "/_sim/fault",
                R"({"path":"/fapi/v1/klines","action":"respond","status":429,"retryAfter":3,)"
                R"("body":"{\"code\":-1003,\"msg\":\"Too many requests.\"}"})");
  const auto kline = [](int count) {
    return std::vector<std::string>{"KLINE", "F", "BTCUSDT", "1m", std::to_string(count)};
  };
  EXPECT_EQ(GetKline(*ctx_, waits_, kline(3)),
            "CTP#MSG=error in getkline F,BTCUSDT,1m,3error=获取K线失败: <APIError> code=-1003, "
            "msg=Too many requests.");
  EXPECT_EQ(GetKline(*ctx_, waits_, kline(3)), "");  // already waiting: no second message
  for (int count = 4; count <= 23; ++count) {
    const std::string reply = GetKline(*ctx_, waits_, kline(count));
    EXPECT_TRUE(startsWith(reply, "CTP#MSG=error in getkline F,BTCUSDT,1m," +
                                      std::to_string(count) + "error=获取K线失败: <APIError>"))
        << reply;
    EXPECT_NE(reply.find("(not sent: banned until "), std::string::npos) << reply;
  }
  EXPECT_EQ(waits_.size(), 20u);
  EXPECT_EQ(sent_.all(), std::vector<std::string>{
                             "CTP#MSG=error in getkline F,BTCUSDT,1m,3error=获取K线失败: "
                             "<APIError> code=-1003, msg=Too many requests.; not tried again: 20 "
                             "newer kline commands wait for the ban to end"});
  EXPECT_EQ(pageSizes("/fapi/v1/klines").size(), 1u);  // only the first asked the exchange
  releaseWaitingKlines(*ctx_, waits_);
  EXPECT_FALSE(ctx_->cmdq.tryTake().has_value());

  ASSERT_TRUE(testsupport::waitUntil(
      [&] {
        releaseWaitingKlines(*ctx_, waits_);
        return waits_.size() == 0;
      },
      std::chrono::seconds(10)));
  for (int count = 4; count <= 23; ++count) {
    EXPECT_EQ(ctx_->cmdq.tryTake(), "KLINE,F,BTCUSDT,1m," + std::to_string(count));
  }
  EXPECT_FALSE(ctx_->cmdq.tryTake().has_value());
}

TEST_F(MarketExsim, KlineShortHistoryStopsAtTheFirstEmptyPage) {
  // The simulator keeps the last 100 minutes of its clock, pinned half an hour back in the
  // middle of a minute: no minute turns over during the fetch, which asks up to our own now.
  const int64_t pin = (exchange::nowMillis() / 60000 - 30) * 60000 + 30000;
  sim_->control("POST", "/_sim/clock", "{\"pinMs\":" + std::to_string(pin) + "}");
  sim_->control("POST", "/_sim/journal/clear");
  auto recs =
      records(GetKline(*ctx_, waits_, {"KLINE", "S", "TINYUSDT", "1m", "500"}), "CTP#KLINE=");
  ASSERT_EQ(recs.size(), 99u);
  EXPECT_EQ(pageSizes("/api/v3/klines"), (std::vector<std::string>{"500", "401"}));
  // Oldest first, ending with the last closed minute before the pinned one.
  const int64_t lastBar = (pin / 60000) * 60 + ctx_->timezone_offset;
  EXPECT_EQ(splitAll(recs.back(), ',')[2], std::to_string(lastBar)) << recs.back();
}

TEST_F(MarketExsim, PricesOfThreeMarketsInOneCommand) {
  fault("/api/v3/ticker/price", R"({"symbol":"BTCUSDT","price":"43000.10000000"})");
  std::string reply = GetTickerPrice(
      *ctx_,
      {"PRICE", "S_BTCUSDT.F_BTCUSDT..X_BTCUSDT.s_ETHUSDT.S.D_BTCUSD_PERP.CM_ETHUSDT.IM_ETHUSDT"});
  auto recs = records(reply, "CTPPRICE=");
  ASSERT_EQ(recs.size(), 5u) << reply;
  EXPECT_EQ(recs[0], "S_BTCUSDT,43000.10000000");
  const std::vector<std::string> tokens = {"S_BTCUSDT", "F_BTCUSDT", "D_BTCUSD_PERP", "CM_ETHUSDT",
                                           "IM_ETHUSDT"};
  for (size_t i = 0; i < recs.size(); ++i) {
    auto parts = splitAll(recs[i], ',');
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0], tokens[i]);
    EXPECT_FALSE(parts[1].empty());
  }
  auto journal = asked();
  ASSERT_EQ(journal.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/api/v3/ticker/price", "BTCUSDT"},
      {"/fapi/v2/ticker/price", "BTCUSDT"},
      {"/dapi/v1/ticker/price", "BTCUSD_PERP"},
      {"/api/v3/ticker/price", "ETHUSDT"},
      {"/api/v3/ticker/price", "ETHUSDT"}};
  for (size_t i = 0; i < journal.size(); ++i) {
    EXPECT_EQ(journal[i].path, expected[i].first);
    EXPECT_EQ(journal[i].query["symbol"], expected[i].second);
  }
}

TEST_F(MarketExsim, PriceFailureDiscardsTheOtherTokens) {
  std::string reply =
      GetTickerPrice(*ctx_, {"PRICE", "S_BTCUSDT.F_ETHUSDT.S_NOPEUSDT.D_BTCUSD_PERP"});
  EXPECT_EQ(reply, "CTP#MSG=error in get ticker price<APIError> code=-1121, msg=Invalid symbol.");
  EXPECT_EQ(asked().size(), 3u);

  // An empty list from the market skips the token.
  fault("/dapi/v1/ticker/price", "[]");
  reply = GetTickerPrice(*ctx_, {"PRICE", "D_BTCUSD_PERP.D_ETHUSD_PERP"});
  auto recs = records(reply, "CTPPRICE=");
  ASSERT_EQ(recs.size(), 1u) << reply;
  EXPECT_TRUE(startsWith(recs[0], "D_ETHUSD_PERP,"));
}

TEST_F(MarketExsim, PairsRewrittenWithTheSevenKeys) {
  std::string reply = GetAllpairs(*ctx_, {"PAIRS"});
  ASSERT_TRUE(startsWith(reply,
                         R"(CTP#Pairs=[{"id":351637150141315861,"symbol":"BTCUSDT","base":"BTC",)"
                         R"("quote":"USDT","isMarginTrade":true,"isBuyAllowed":true,)"
                         R"("isSellAllowed":true},{"id":351637150141315862,"symbol":"ETHUSDT")"))
      << reply;
  auto journal = asked();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].path, "/sapi/v1/margin/allPairs");
  EXPECT_TRUE(journal[0].apiKeyHeader);
  EXPECT_TRUE(journal[0].query.empty());

  fault("/sapi/v1/margin/allPairs",
        R"([{"symbol":"A\"B","extra":{"x":[1]},"isSellAllowed":true,"id":5},{}])");
  EXPECT_EQ(GetAllpairs(*ctx_, {"PAIRS"}),
            R"(CTP#Pairs=[{"id":5,"symbol":"A\"B","base":"","quote":"","isMarginTrade":false,)"
            R"("isBuyAllowed":false,"isSellAllowed":true},{"id":0,"symbol":"","base":"",)"
            R"("quote":"","isMarginTrade":false,"isBuyAllowed":false,"isSellAllowed":false}])");
  fault("/sapi/v1/margin/allPairs", "[]");
  EXPECT_EQ(GetAllpairs(*ctx_, {"PAIRS"}), "CTP#Pairs=[]");
  fault("/sapi/v1/margin/allPairs", R"({"code":-2015,"msg":"Invalid API-key."})", 401);
  EXPECT_EQ(GetAllpairs(*ctx_, {"PAIRS"}),
            "CTP#MSG=error in get pairs<APIError> code=-2015, "
            "msg=Invalid API-key.");
}

TEST_F(MarketExsim, FilterRecordsOfTheThreeMarketsFromOneRequestEach) {
  std::string reply =
      GetFilter(*ctx_, filters_, {"FILTER", "S_BTCUSDT.F_BTCUSDT.D_BTCUSD_PERP.D_BTCUSD_250627"});
  EXPECT_EQ(reply,
            "CTP#Filter="
            ";S_BTCUSDT,9000.00000000,0.00001000,0.00001000,9000000.00000000,5.00000000,0,BTC,USDT"
            ";F_BTCUSDT,1000.000,0.001,0.001,0,100,0,BTC,USDT"
            ";D_BTCUSD_PERP,1000000,1,1,,,100,BTC,USD"
            ";D_BTCUSD_250627,1000000,1,1,,,100,BTC,USD");
  reply = GetFilter(*ctx_, filters_,
                    {"FILTER", "CM_ETHUSDT.IM_ETHUSDT.S_btcusdt.S.X_BTCUSDT..S_NOPE.F_ETHUSDT"});
  auto recs = records(reply, "CTP#Filter=");
  ASSERT_EQ(recs.size(), 3u) << reply;
  EXPECT_TRUE(startsWith(recs[0], "CM_ETHUSDT,")) << recs[0];
  EXPECT_TRUE(startsWith(recs[1], "IM_ETHUSDT,")) << recs[1];
  EXPECT_TRUE(startsWith(recs[2], "F_ETHUSDT,")) << recs[2];
  for (auto& r : recs) EXPECT_EQ(splitAll(r, ',').size(), 9u) << r;
  GetFilter(*ctx_, filters_, {"FILTER", "D_ETHUSD_PERP.S_LTCUSDT"});

  std::map<std::string, int> perPath;
  for (auto& a : asked()) ++perPath[a.path];
  EXPECT_EQ(perPath, (std::map<std::string, int>{{"/api/v3/exchangeInfo", 1},
                                                 {"/fapi/v1/exchangeInfo", 1},
                                                 {"/dapi/v1/exchangeInfo", 1}}));
}

TEST_F(MarketExsim, FilterRecordRulesOnUnusualExchangeInformation) {
  fault("/api/v3/exchangeInfo",
        R"({"symbols":[{"symbol":"AAA","baseAsset":"A","quoteAsset":"Q","filters":[)"
        R"({"filterType":"LOT_SIZE","maxQty":"1","minQty":"2","stepSize":"3"},)"
        R"({"filterType":7,"maxQty":"x"},)"
        R"({"filterType":"LOT_SIZE","maxQty":"10","stepSize":4},)"
        R"({"filterType":"MIN_NOTIONAL","notional":"9"},)"
        R"({"filterType":"NOTIONAL","minNotional":"5.0"}]},)"
        R"({"symbol":"BBB","filters":[]},{"symbol":"AAA","baseAsset":"A2"}]})");
  EXPECT_EQ(GetFilter(*ctx_, filters_, {"FILTER", "S_AAA.IM_BBB"}),
            "CTP#Filter=;S_AAA,10,,,,5.0,0,A,Q;S_AAA,,,,,,0,A2,;IM_BBB,,,,,,0,,");
  fault("/fapi/v1/exchangeInfo",
        R"({"symbols":[{"symbol":"FFF","baseAsset":"F","quoteAsset":"U","filters":[)"
        R"({"filterType":"NOTIONAL","minNotional":"1","maxNotional":"2"}]},)"
        R"({"symbol":"GGG","filters":[{"filterType":"MIN_NOTIONAL"}]}]})");
  EXPECT_EQ(GetFilter(*ctx_, filters_, {"FILTER", "F_FFF.F_GGG"}),
            "CTP#Filter=;F_FFF,,,,,,0,F,U;F_GGG,,,,0,,0,,");
  fault("/dapi/v1/exchangeInfo",
        R"({"symbols":[{"symbol":"BTCUSDX_1","baseAsset":"BTC","quoteAsset":"USD",)"
        R"("contractSize":100,"filters":[{"filterType":"NOTIONAL","minNotional":"1"},)"
        R"({"filterType":"MIN_NOTIONAL","notional":"2"}]},)"
        R"({"symbol":"btcusd_perp","contractSize":10}]})");
  EXPECT_EQ(GetFilter(*ctx_, filters_, {"FILTER", "D_BTCUSDX_1.D_btcusd_perp"}),
            "CTP#Filter=;D_BTCUSDX_1,,,,,,0,BTC,USD;D_btcusd_perp,,,,,,10,,");
}

TEST_F(MarketExsim, FilterFetchFailureKeepsFilledCachesAndRetriesLater) {
  fault("/fapi/v1/exchangeInfo", R"({"code":-1001,"msg":"Internal error."})", 500);
  EXPECT_EQ(GetFilter(*ctx_, filters_, {"FILTER", "S_BTCUSDT.F_BTCUSDT.D_BTCUSD_PERP"}),
            "CTP#MSG=Error fetching exchange info and get filter<APIError> code=-1001, "
            "msg=Internal error.");
  auto recs = records(GetFilter(*ctx_, filters_, {"FILTER", "S_ETHUSDT.F_ETHUSDT"}), "CTP#Filter=");
  ASSERT_EQ(recs.size(), 2u);
  std::map<std::string, int> perPath;
  for (auto& a : asked()) ++perPath[a.path];
  // Spot was filled by the first command; futures asked twice; delivery never reached.
  EXPECT_EQ(perPath, (std::map<std::string, int>{{"/api/v3/exchangeInfo", 1},
                                                 {"/fapi/v1/exchangeInfo", 2}}));
}
