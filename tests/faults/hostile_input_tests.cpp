// Hostile and broken input from both sides, on the real programs: stream names that would
// change the opening request, exchange texts that would forge the terminal's records or
// carry the credentials, answers that unpack beyond any real size, and commands whose log
// would grow with their square.
#include <algorithm>

#include "tests/faults/fault_fixture.h"
#include "tests/support/check_table.h"

namespace faults {
namespace {

std::string klineEvent(const std::string& close) {
  return R"({"e":"kline","E":1,"s":"ETHUSDT","k":{"t":0,"T":1700000059999,"s":"ETHUSDT",)"
         R"("i":"1m","o":"2200.10","c":")" +
         close + R"(","h":"2210.00","l":"2190.50","v":"12.5","n":3,"x":true}})";
}

// One kline of a REST answer, the exchange's twelve fields.
std::string restKline(int64_t open, const std::string& close) {
  return "[" + std::to_string(open) + R"(,"2200.10","2210.00","2190.50",")" + close +
         R"(","12.5",)" + std::to_string(open + 59999) + R"(,"1.0",3,"1.0","1.0","0"])";
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A symbol or interval outside the exchange's alphabet would put headers or a second request
// into the stream's opening request: that element opens nothing, its reason is logged on one
// line, nothing reaches the terminal for it, and the other elements open as before.
TEST_F(VexilFaultTest, StreamElementsOutsideTheAlphabetOpenNothing) {
  startAll();
  const size_t from = mark();
  ASSERT_TRUE(
      terminal_->sendCommand("WSPRICE,F_E\r\nX-Injected: yes\r\n\r\nGET /x;S_ETH USDT;F_ETHUSDT"));
  ASSERT_TRUE(terminal_->sendCommand("WSKLINE,S_BTCUSDT.1\tm;F_BTC/USDT.1m;F_ETHUSDT.1m"));
  ASSERT_TRUE(await("CTP#MSG=Websocket KLINE successfully", from)) << vexil_->stdoutText();
  ASSERT_TRUE(waitStreamOpen("/futures/market/ws/ethusdt@aggTrade"));
  ASSERT_TRUE(waitStreamOpen("/futures/market/ws/ethusdt@kline_1m"));
  for (
      const char* line :
      {R"(wsprice=F_E\x0d\x0aX-Injected:\x20yes\x0d\x0a\x0d\x0aGET\x20/x 未订阅: the symbol may)",
       R"(wsprice=S_ETH\x20USDT 未订阅: the symbol may hold only letters and digits (of any script), "_", "-" and ".")",
       R"(wsklineS_BTCUSDT.1\x09m 未订阅: the interval may)",
       R"(wsklineF_BTC/USDT.1m 未订阅: the symbol may)"}) {
    EXPECT_TRUE(vexil_->waitForOutput(line, 10s)) << line << "\n" << vexil_->stdoutText();
  }
  stream("/futures/market/ws/ethusdt@aggTrade", "emit", trade("ETHUSDT", "2201.37"));
  EXPECT_TRUE(await("CTPPRICE=F_ETHUSDT,2201.37", from));
  expectStillServing();
  for (const auto& m : terminal_->messages()) {
    EXPECT_FALSE(m.starts_with("CTP#WS_")) << m;
  }
}

// The exchange lists symbols in other scripts: such a symbol opens its streams (its name
// percent-encoded in the address, only ASCII letters lowered) and gets its REST price, and
// every message to the terminal carries the symbol exactly as the terminal wrote it.
TEST_F(VexilFaultTest, SymbolsInAnyScriptOpenAndKeepTheTerminalsText) {
  startAll();
  const std::string symbol = "币安人生USDT";
  const std::string encoded = "%E5%B8%81%E5%AE%89%E4%BA%BA%E7%94%9Fusdt";
  size_t from = mark();
  ASSERT_TRUE(terminal_->sendCommand("PRICE,S_" + symbol));
  EXPECT_TRUE(await("CTPPRICE=;S_" + symbol + ",", from)) << vexil_->stdoutText();

  from = mark();
  ASSERT_TRUE(terminal_->sendCommand("WSPRICE,S_" + symbol));
  ASSERT_TRUE(terminal_->sendCommand("WSKLINE,S_" + symbol + ".1m"));
  ASSERT_TRUE(await("CTP#MSG=Websocket KLINE successfully", from)) << vexil_->stdoutText();
  ASSERT_TRUE(waitStreamOpen("/spot/ws/" + encoded + "@aggTrade")) << vexil_->stdoutText();
  ASSERT_TRUE(waitStreamOpen("/spot/ws/" + encoded + "@kline_1m")) << vexil_->stdoutText();
  ASSERT_GE(stream("/spot/ws/" + encoded + "@aggTrade", "emit", trade(symbol, "0.1601")), 1);
  EXPECT_TRUE(await("CTPPRICE=S_" + symbol + ",0.1601", from)) << vexil_->stdoutText();
  for (const auto& m : terminal_->messages()) {
    EXPECT_FALSE(m.starts_with("CTP#WS_")) << m;
    EXPECT_EQ(m.find("币安人生usdt"), std::string::npos) << m;  // never the lowered name
  }
  expectStillServing();
}

// A price or kline text holding "," or ";" would add records to the terminal's message: on a
// stream the message does not parse (reported, the stream reads on); in a REST answer that one
// record is left out with a log line and the rest is used.
TEST_F(VexilFaultTest, ExchangeTextsCannotForgeRecords) {
  startAll();
  const std::string spot = "/spot/ws/btcusdt@aggTrade";
  const std::string klines = "/futures/market/ws/ethusdt@kline_1m";
  ASSERT_TRUE(terminal_->sendCommand("WSPRICE,S_BTCUSDT"));
  ASSERT_TRUE(terminal_->sendCommand("WSKLINE,F_ETHUSDT.1m"));
  ASSERT_TRUE(waitStreamOpen(spot));
  ASSERT_TRUE(waitStreamOpen(klines));

  size_t from = mark();
  stream(spot, "emit", trade("BTCUSDT", "1;CM_FAKE,999"));
  ASSERT_TRUE(await("CTP#WS_SPOT_PRICE_RE=BTCUSDT", from));
  stream(spot, "emit", trade("BTCUSDT", "43000.5"));
  EXPECT_TRUE(await("CTPPRICE=S_BTCUSDT,43000.5;CM_BTCUSDT,43000.5;IM_BTCUSDT,43000.5", from));
  stream(klines, "emit", klineEvent("2205;F_FAKE,1,2,3,4,5,6"));
  ASSERT_TRUE(await("CTP#WS_FUTUERE_KLINE_RE=ETHUSDT", from));
  stream(klines, "emit", klineEvent("2205.00"));
  EXPECT_TRUE(await("CTP#KLINE=;F_ETHUSDT,1,", from));

  // REST latest price: the forged one is left out, the other token answered.
  fault("/api/v3/ticker/price", "respond",
        R"("body":)" + jsonText(R"({"symbol":"BTCUSDT","price":"1;CM_FAKE,999"})"));
  from = mark();
  ASSERT_TRUE(terminal_->sendCommand("PRICE,S_BTCUSDT.F_BTCUSDT"));
  auto prices = await("CTPPRICE=", from);
  ASSERT_TRUE(prices) << vexil_->stdoutText();
  EXPECT_TRUE(prices->starts_with("CTPPRICE=;F_BTCUSDT,")) << *prices;
  EXPECT_EQ(std::count(prices->begin(), prices->end(), ';'), 1) << *prices;
  EXPECT_TRUE(vexil_->waitForOutput("price of S_BTCUSDT left out: not a decimal number", 10s));

  // REST klines: four klines, the oldest-but-one forged; the newest is the forming bar.
  const int64_t t = 1'700'000'000'000;
  fault("/api/v3/klines", "respond",
        R"("body":)" +
            jsonText("[" + restKline(t, "2201.00") + "," + restKline(t + 60000, "2202;S_FAKE,1,2") +
                     "," + restKline(t + 120000, "2203.00") + "," +
                     restKline(t + 180000, "2204.00") + "]"));
  from = mark();
  ASSERT_TRUE(terminal_->sendCommand("KLINE,S,BTCUSDT,1m,4"));
  auto reply = await("CTP#KLINE=", from);
  ASSERT_TRUE(reply) << vexil_->stdoutText();
  EXPECT_EQ(std::count(reply->begin(), reply->end(), ';'), 2) << *reply;
  EXPECT_NE(reply->find(",2201.00,12.5"), std::string::npos) << *reply;
  EXPECT_NE(reply->find(",2203.00,12.5"), std::string::npos) << *reply;
  EXPECT_TRUE(vexil_->waitForOutput("left out: a price or volume is not a decimal number", 10s));

  // Exchange information: one symbol whose asset would shift the record's fields is left
  // out; the others fill the cache and are served.
  const std::string lot =
      R"({"filterType":"LOT_SIZE","minQty":"0.001","maxQty":"9000.00","stepSize":"0.001"})";
  const std::string notional =
      R"({"filterType":"NOTIONAL","minNotional":"5.0","maxNotional":"100000.0"})";
  const std::string info =
      R"({"timezone":"UTC","symbols":[{"symbol":"BADUSDT","baseAsset":"B,C;D","quoteAsset":"USDT","filters":[)" +
      lot + "," + notional +
      R"(]},{"symbol":"GOODUSDT","baseAsset":"GOOD","quoteAsset":"USDT","filters":[)" + lot + "," +
      notional +
      R"(]},{"symbol":"ODDUSDT","baseAsset":"ODD","quoteAsset":"USDT","filters":[{"filterType":"LOT_SIZE","minQty":"1,5","maxQty":"9","stepSize":"1"}]}]})";
  fault("/api/v3/exchangeInfo", "respond", R"("body":)" + jsonText(info));
  from = mark();
  ASSERT_TRUE(terminal_->sendCommand("FILTER,S_BADUSDT.S_GOODUSDT.S_ODDUSDT.CM_GOODUSDT"));
  auto filters = await("CTP#Filter=", from);
  ASSERT_TRUE(filters) << vexil_->stdoutText();
  EXPECT_EQ(*filters,
            "CTP#Filter=;S_GOODUSDT,9000.00,0.001,0.001,100000.0,5.0,0,GOOD,USDT"
            ";CM_GOODUSDT,9000.00,0.001,0.001,100000.0,5.0,0,GOOD,USDT");
  EXPECT_TRUE(vexil_->waitForOutput("symbol BADUSDT left out: baseAsset holds", 10s));
  EXPECT_TRUE(vexil_->waitForOutput("symbol ODDUSDT left out: minQty is not a decimal", 10s));

  for (const auto& m : terminal_->messages()) {
    EXPECT_EQ(m.find("FAKE"), std::string::npos) << m;
  }
  expectStillServing();
}

// The exchange quotes the API key in some refusals: the code and the wording still reach the
// terminal, the console and debug.log, the key does not; the same for the secret inside a raw
// error body.
TEST_F(VexilFaultTest, CredentialsQuotedByTheExchangeAreWithheld) {
  startAll();
  const std::string apikey = exsim_->configValue("apikey");
  const std::string secret = exsim_->configValue("secretkey");
  ASSERT_GE(apikey.size(), 16u);
  ASSERT_GE(secret.size(), 40u);
  fault("/api/v3/account", "respond",
        R"("status":401,"body":)" + jsonText(R"({"code":-2015,"msg":"Invalid API-key )" + apikey +
                                             R"(, IP, or permissions."})"));
  size_t from = mark();
  ASSERT_TRUE(terminal_->sendCommand("SPOTACT"));
  auto refusal = await("CTP#MSG=error in getspotaccount", from);
  ASSERT_TRUE(refusal) << vexil_->stdoutText();
  EXPECT_EQ(*refusal,
            "CTP#MSG=error in getspotaccount<APIError> code=-2015, msg=Invalid API-key "
            "[key withheld], IP, or permissions.");

  fault("/fapi/v2/account", "respond",
        R"("status":500,"body":)" + jsonText("upstream echo: secretkey=" + secret + " done"));
  from = mark();
  ASSERT_TRUE(terminal_->sendCommand("FUTUREACT"));
  auto echo = await("CTP#MSG=error in getfutureaccount", from);
  ASSERT_TRUE(echo) << vexil_->stdoutText();
  EXPECT_EQ(*echo,
            "CTP#MSG=error in getfutureaccount<APIError> rsp=upstream echo: secretkey="
            "[key withheld] done");
  expectStillServing();

  const std::string log = testsupport::readFile(exsim_->dir() + "/debug.log");
  const std::string out = vexil_->stdoutText() + vexil_->stderrText();
  for (const auto& [name, text] : {std::pair{"standard output", out}, {"debug.log", log}}) {
    SCOPED_TRACE(name);
    EXPECT_NE(text.find("code=-2015, msg=Invalid API-key [key withheld]"), std::string::npos);
    EXPECT_EQ(text.find(apikey), std::string::npos);
    EXPECT_EQ(text.find(secret.substr(secret.size() - 24)), std::string::npos);
  }
  for (const auto& m : terminal_->messages()) {
    EXPECT_EQ(m.find(apikey), std::string::npos) << m;
    EXPECT_EQ(m.find(secret.substr(secret.size() - 24)), std::string::npos) << m;
  }
}

// `vexil --check` withholds with the same scrubber: the refusal's code and wording are shown
// with only the key replaced.
TEST_F(VexilFaultTest, TheCheckShowsRefusalsWithOnlyTheKeyWithheld) {
  const std::string apikey = exsim_->configValue("apikey");
  fault("/api/v3/account", "respond",
        R"("status":401,"body":)" + jsonText(R"({"code":-2015,"msg":"Invalid API-key )" + apikey +
                                             R"(, IP, or permissions."})"));
  testsupport::VexilProcess check(exsim_->dir(), {}, {"--check"});
  ASSERT_TRUE(check.waitExit(180s));
  const std::string out = testsupport::joinedCheckTable(check.stdoutText() + check.stderrText());
  EXPECT_NE(out.find("code=-2015, msg=Invalid API-key [key withheld], IP, or permissions."),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(apikey), std::string::npos);
}

// gzip lets a small answer unpack to any size: past 64 MiB the call fails with a clear text
// (the kline command is then tried again, as for any failed page); below it, a compressed
// answer is read as usual.
TEST_F(VexilFaultTest, AnswersUnpackingPast64MiBFail) {
  startAll();
  fault("/api/v3/ticker/price", "respond",
        R"("body":"{\"symbol\":\"BTCUSDT\",\"price\":\"42.5\"}","padTo":8388608,"gzip":true)");
  size_t from = mark();
  ASSERT_TRUE(terminal_->sendCommand("PRICE,S_BTCUSDT"));
  EXPECT_EQ(await("CTPPRICE=", from).value_or(""), "CTPPRICE=;S_BTCUSDT,42.5");

  fault("/api/v3/klines", "respond", R"("body":"[]","padTo":67108865,"gzip":true)");
  from = mark();
  ASSERT_TRUE(terminal_->sendCommand("KLINE,S,BTCUSDT,1m,5"));
  auto error = await("CTP#MSG=error in getkline", from, 60s);
  ASSERT_TRUE(error) << vexil_->stdoutText();
  EXPECT_EQ(*error,
            "CTP#MSG=error in getkline S,BTCUSDT,1m,5error=获取K线失败: answer too large: its "
            "body passed 64 MiB after decompression");
  EXPECT_TRUE(await("CTP#KLINE=;S_BTCUSDT,1,", from));
  expectStillServing();
}

// FILTER logs each record once: the log grows with the command, not with its square, and the
// reply is unchanged.
TEST_F(VexilFaultTest, FilterLogsEachRecordOnce) {
  startAll();
  constexpr int kTokens = 300;
  std::string list;
  for (int i = 0; i < kTokens; ++i) list += (i ? ".S_BTCUSDT" : "S_BTCUSDT");
  const size_t from = mark();
  ASSERT_TRUE(terminal_->sendCommand("FILTER," + list));
  auto reply = await("CTP#Filter=", from);
  ASSERT_TRUE(reply) << vexil_->stdoutText();
  EXPECT_EQ(occurrences(*reply, ";S_BTCUSDT,"), size_t{kTokens});
  const std::string record = reply->substr(reply->find(';'), reply->find(';', 12) - 11);
  EXPECT_EQ(
      *reply, "CTP#Filter=" + [&] {
        std::string all;
        for (int i = 0; i < kTokens; ++i) all += record;
        return all;
      }());

  const std::string log = testsupport::readFile(exsim_->dir() + "/debug.log");
  size_t lines = 0, records = 0;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.find("filters.cpp") != std::string::npos && line.find(";S_BTCUSDT,") != line.npos) {
      ++lines;
      records += occurrences(line, ";S_BTCUSDT,");
    }
    at = end + 1;
  }
  EXPECT_EQ(lines, size_t{kTokens});
  EXPECT_EQ(records, size_t{kTokens});
  EXPECT_LT(log.size(), size_t{1} << 20);
}

}  // namespace
}  // namespace faults
