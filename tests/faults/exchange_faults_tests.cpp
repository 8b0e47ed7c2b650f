// REST faults of the exchange: vexil answers each with an error text, loses nothing it
// should keep, and serves the next command.
#include <regex>

#include "tests/faults/fault_fixture.h"

namespace faults {
namespace {

// No answer at all: the 30-second limit of the HTTP client ends the request; the failed
// kline command is put back and answered on its retry.
TEST_F(VexilFaultTest, RequestWithoutAnswerTimesOutAndTheKlineIsRetried) {
  startAll();
  fault("/api/v3/klines", "hang");
  const size_t from = mark();
  const auto start = std::chrono::steady_clock::now();
  terminal_->sendCommand("KLINE,S,BTCUSDT,1m,5");
  auto error = await("CTP#MSG=error in getkline S,BTCUSDT,1m,5error=", from, 90s);
  ASSERT_TRUE(error) << vexil_->stdoutText();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 29s);
  auto klines = await("CTP#KLINE=;S_BTCUSDT,", from, 30s);
  ASSERT_TRUE(klines);
  EXPECT_EQ(std::count(klines->begin(), klines->end(), ';'), 4);
  expectStillServing();
}

struct RestCase {
  const char* name;
  const char* path;
  const char* action;
  const char* extra;
  const char* command;
  const char* expectedPrefix;  // the reply that reports the fault
};

TEST_F(VexilFaultTest, BrokenAnswersBecomeErrorRepliesAndServingGoesOn) {
  const RestCase cases[] = {
      {"5xx with an HTML body", "/api/v3/account", "respond",
       R"("status":502,"body":"<html><body>502 Bad Gateway</body></html>","contentType":"text/html")",
       "SPOTACT", "CTP#MSG=error in getspotaccount<APIError> rsp=<html><body>502 Bad Gateway"},
      {"503 with an empty body", "/fapi/v2/account", "respond", R"("status":503,"body":"")",
       "FUTUREACT", "CTP#MSG=error in getfutureaccount<APIError> rsp="},
      {"malformed JSON", "/api/v3/ticker/price", "malformed", "", "PRICE,S_BTCUSDT",
       "CTP#MSG=error in get ticker price"},
      {"truncated JSON", "/sapi/v1/margin/account", "truncate", "", "MARGINACT",
       "CTP#MSG=error in getmarginaccount"},
      // libcurl sends a request again once when a reused connection dies before any answer,
      // so the reset has to hit both attempts.
      {"connection reset mid-answer", "/dapi/v1/account", "reset", "", "DELEVERYACT",
       "CTP#MSG=error in getdelevery account"},
      {"malformed pairs", "/sapi/v1/margin/allPairs", "malformed", "", "PAIRS",
       "CTP#MSG=error in get pairs"},
      {"truncated exchange information", "/api/v3/exchangeInfo", "truncate", "", "FILTER,S_BTCUSDT",
       "CTP#MSG=Error fetching exchange info and get filter"},
  };
  startAll();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fault(c.path, c.action, c.extra, std::string_view(c.action) == "reset" ? 2 : 1);
    const size_t from = mark();
    terminal_->sendCommand(c.command);
    auto reply = await("CTP#MSG=", from);
    ASSERT_TRUE(reply) << vexil_->stdoutText();
    EXPECT_EQ(reply->rfind(c.expectedPrefix, 0), 0u) << *reply;
    expectStillServing();
  }
  // A kline page cut short fails the command, which is retried and then answered whole.
  fault("/api/v3/klines", "truncate");
  const size_t from = mark();
  terminal_->sendCommand("KLINE,CM,ETHUSDT,1h,3");
  EXPECT_TRUE(await("CTP#MSG=error in getkline CM,ETHUSDT,1h,3error=", from));
  EXPECT_TRUE(await("CTP#KLINE=;CM_ETHUSDT,60,", from));
  expectStillServing();
}

// 429 with a weight of 1000 or more closes the gate; a ping's answer reopens it.
TEST_F(VexilFaultTest, TooManyRequestsClosesTheGateAndAPingReopensIt) {
  startAll();
  // The weight reported holds until the minute's end: the dropped commands must come before.
  testsupport::waitForRoomInMinute(std::chrono::seconds(25));
  fault("/api/v3/account", "respond",
        R"("status":429,"body":"{\"code\":-1003,\"msg\":\"Too many requests.\"}","weight":"1200")");
  size_t from = mark();
  terminal_->sendCommand("SPOTACT");
  ASSERT_TRUE(await("CTP#WEIGHTUSED=1200", from));
  auto reply = await("CTP#MSG=", from);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "CTP#MSG=error in getspotaccount<APIError> code=-1003, msg=Too many requests.");

  // Gate closed: queries are taken and dropped without a reply.
  from = mark();
  terminal_->sendCommand("SPOTACT");
  terminal_->sendCommand("PRICE,S_BTCUSDT");
  // vexil logs each command as it takes it; a reply would come before the next poll.
  ASSERT_TRUE(vexil_->waitForOutput("cmd from host is: PRICE,S_BTCUSDT\n", 30s));
  ASSERT_TRUE(await("CTP#getorder", mark()));
  const auto after = terminal_->messages();
  for (size_t i = from; i < after.size(); ++i) {
    const auto& m = after[i];
    EXPECT_TRUE(m == "CTP#getorder") << m;
  }
  // The ping goes out whatever the weight; its answer carries the real, low weight.
  from = mark();
  terminal_->sendCommand("SPOTPING");
  auto weight = await("CTP#WEIGHTUSED=", from);
  ASSERT_TRUE(weight);
  EXPECT_LT(std::stoll(weight->substr(15)), 1000);
  from = mark();
  terminal_->sendCommand("SPOTACT");
  EXPECT_TRUE(await("CTP#SpotACCOUNT=", from));
  expectStillServing();
}

TEST_F(VexilFaultTest, NoTerminalWindowAtFirstThenOneAppears) {
  startVexil();
  EXPECT_TRUE(vexil_->waitForOutput("未找到窗口句柄", 10s));
  ASSERT_TRUE(vexil_->running());
  startTerminal();
  // The next poll finds the new window; commands are served from then on.
  EXPECT_TRUE(terminal_->waitForPrefix("CTP#getorder", 10s));
  expectStillServing();
  // The terminal goes away again and comes back: sends in between are dropped, not queued.
  terminal_->close();
  terminal_.reset();
  // vexil finds the window gone at its next send.
  auto missing = [&] { return vexil_->outputCount("未找到窗口句柄"); };
  const size_t before = missing();
  ASSERT_TRUE(waitUntil([&] { return missing() > before; }, 30s, kPoll));
  ASSERT_TRUE(vexil_->running());
  startTerminal();
  expectStillServing();
}

}  // namespace
}  // namespace faults
