// A terminal slower than the exchange, against the simulator over TLS, at the default streams
// per connection: the connection's reader answers every ping however far behind the terminal
// is, a busy symbol holds up neither the quiet ones nor an order line, prices that wait are
// replaced by newer ones, closed klines past the limit end their subscription alone, and a
// subscription's end comes after what it still had waiting.
//
// The simulator pings every second and vexil's keep-alive is shortened to 3 s, so a reader
// that stopped for the terminal would lose its connection within seconds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/streams/kline_streams.h"
#include "bridge/streams/price_streams.h"
#include "bridge/streams/stream_hub.h"
#include "bridge/streams/stream_tasks.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/scoped_desktop.h"
#include "tests/support/sim_streams.h"
#include "tests/support/slow_terminal.h"
#include "tests/support/stream_events.h"
#include "tests/support/terminal_standin.h"
#include "tests/support/vexil_process.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
namespace streams = qex::streams;
using testsupport::waitUntil;

namespace {

constexpr auto kSettle = 60s;  // how long a stream may take to open, end or deliver
constexpr auto kPoll = 10ms;
constexpr auto kKeepAlive = 3s;      // vexil's limit here, three of the simulator's pings
constexpr auto kTerminalTime = 8ms;  // the terminal's time per message
constexpr auto kQuietGap = 5s;       // a quiet symbol's time between trades

using testsupport::trade;

// A closed 1-minute kline whose open price is its number in a flood ("{n}").
std::string numberedKline(const std::string& symbol) {
  return R"({"e":"kline","E":1,"s":")" + symbol + R"(","k":{"t":0,"T":{n}59999,"s":")" + symbol +
         R"(","i":"1m","o":"{n}","c":"1.5","h":"2.5","l":"0.5","v":"7","n":3,"x":true}})";
}

std::string spotPrice(const std::string& symbol, const std::string& price) {
  return "CTPPRICE=S_" + symbol + "," + price + ";CM_" + symbol + "," + price + ";IM_" + symbol +
         "," + price;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// The texts of `all` that start with one of the prefixes, in order.
std::vector<std::string> those(const std::vector<std::string>& all,
                               const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const std::string& m : all) {
    if (std::any_of(prefixes.begin(), prefixes.end(),
                    [&](const std::string& p) { return startsWith(m, p); })) {
      out.push_back(m);
    }
  }
  return out;
}

class BusyTerminal : public SimulatorSuite<> {
 protected:
  static void SetUpTestSuite() { start(ExsimOptions{.extraArgs = {"--ping-seconds", "1"}}); }

  void SetUp() override {
    sim->reset();
    useSimulatorStreams(ctx->endpoints, *sim);
    ctx->timezone_offset = 0;
    ctx->terminal = terminal;
    streams::setKeepAliveCheck(*state, 500ms);
    for (const auto family : {qex::Family::Spot, qex::Family::Futures, qex::Family::Delivery}) {
      streams::setPingSilenceLimit(*state, family, kKeepAlive);
    }
  }
  void TearDown() override {
    terminal->open();
    for (const char* market : {"spot", "futures", "delivery"}) {
      act(market, "close");
    }
    EXPECT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 0; }, kSettle, kPoll));
  }

  std::string act(const std::string& target, const std::string& action,
                  const std::string& data = "", const std::string& extra = "") {
    const bool market = target.find('/') == std::string::npos;
    std::string body = std::string("{\"") + (market ? "market" : "path") +
                       "\":" + jsonText(target) + ",\"action\":\"" + action + "\"";
    if (!data.empty()) body += ",\"data\":" + jsonText(data);
    return sim->control("POST", "/_sim/stream", body + extra + "}");
  }
  // `count` events on the stream, `rate` a second: aggregate trades priced 1, 2, ... unless
  // `event` gives another template ("{n}" is the number).
  void flood(const std::string& path, int rate, int count, const std::string& event = "") {
    const std::string answer =
        act(path, "flood", event,
            ",\"rate\":" + std::to_string(rate) + ",\"count\":" + std::to_string(count));
    ASSERT_EQ(controlNumber(answer, "connections"), 1) << answer;
  }
  bool waitStreams(const std::string& market, long n) {
    return waitUntil([&] { return controlNumber(act(market, "count"), "streams") == n; }, kSettle,
                     kPoll);
  }
  uint64_t replaced() const { return state->hub(qex::Family::Spot).delivery().dropped(); }

  std::shared_ptr<qex::Context> ctx = std::make_shared<qex::Context>();
  std::shared_ptr<streams::StreamState> state = std::make_shared<streams::StreamState>();
  std::shared_ptr<SlowTerminal> terminal = std::make_shared<SlowTerminal>(kTerminalTime);
};

// 50 spot symbols on one connection: one traded 300 times a second, 49 every 5 s, a terminal
// at 8 ms a message (125 a second). No connection ends, every ping gets its pong, every quiet
// price reaches the terminal, and the busy symbol's last price there is its newest.
TEST_F(BusyTerminal, ABusySymbolHoldsUpNeitherPingsNorQuietSymbols) {
  constexpr int kQuiet = 49, kRounds = 2, kBusyRate = 300, kBusyTrades = 3000;
  std::string list = "S_BUSYUSDT";
  for (int i = 0; i < kQuiet; ++i) list += ";S_Q" + std::to_string(i) + "USDT";
  qex::wsprice(*ctx, *state, list);
  ASSERT_TRUE(waitStreams("spot", kQuiet + 1));
  ASSERT_EQ(controlNumber(act("spot", "count"), "connections"), 1);

  const auto start = std::chrono::steady_clock::now();
  flood("/spot/ws/busyusdt@aggTrade", kBusyRate, kBusyTrades);
  std::vector<std::string> quietPrices;
  for (int round = 0; round < kRounds; ++round) {
    std::this_thread::sleep_until(start + round * kQuietGap);
    for (int i = 0; i < kQuiet; ++i) {
      const std::string symbol = "Q" + std::to_string(i) + "USDT";
      const std::string price = std::to_string(round + 1) + "." + std::to_string(i);
      act("/spot/ws/q" + std::to_string(i) + "usdt@aggTrade", "emit", trade(symbol, price));
      quietPrices.push_back(spotPrice(symbol, price));
    }
  }
  const std::string newest = spotPrice("BUSYUSDT", std::to_string(kBusyTrades));
  ASSERT_TRUE(terminal->waitFor(
      [&](const std::vector<std::string>& all) {
        return std::find(all.begin(), all.end(), newest) != all.end();
      },
      kSettle));

  const auto all = terminal->sent();
  for (const std::string& quiet : quietPrices) {
    EXPECT_EQ(std::count(all.begin(), all.end(), quiet), 1) << quiet;
  }
  EXPECT_EQ(those(all, {"CTPPRICE=S_BUSYUSDT,"}).back(), newest);
  EXPECT_EQ(those(all, {"CTP#WS_"}), std::vector<std::string>{});
  EXPECT_GT(replaced(), 0u) << "the terminal took fewer than the exchange sent";
  const std::string count = act("spot", "count");
  EXPECT_EQ(controlNumber(count, "connections"), 1) << count;
  EXPECT_GE(controlNumber(count, "pongs"), 5) << count;
}

// Two subscriptions of one busy symbol each get the newest price, whether asked for in one
// command (futures) or in two (spot).
TEST_F(BusyTerminal, TwoSubscriptionsOfOneBusySymbolEachGetTheNewest) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    std::string market, path, prefix, newest;
    qex::Family family;
  };
  const std::vector<Case> cases{
      {"futures, one command",
       {"F_BTCUSDT;F_BTCUSDT"},
       "futures",
       "/futures/market/ws/btcusdt@aggTrade",
       "CTPPRICE=F_BTCUSDT,",
       "CTPPRICE=F_BTCUSDT,1000",
       qex::Family::Futures},
      {"spot, two commands",
       {"S_BTCUSDT", "CM_BTCUSDT"},
       "spot",
       "/spot/ws/btcusdt@aggTrade",
       "CTPPRICE=S_BTCUSDT,",
       spotPrice("BTCUSDT", "1000"),
       qex::Family::Spot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = terminal->sent().size();
    const uint64_t before = state->hub(c.family).delivery().dropped();
    for (const std::string& command : c.commands) {
      qex::wsprice(*ctx, *state, command);
      ASSERT_TRUE(waitStreams(c.market, 1));
    }
    flood(c.path, 400, 1000);
    ASSERT_TRUE(terminal->waitFor(
        [&](const std::vector<std::string>& all) {
          return std::count(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), c.newest) ==
                 2;
        },
        kSettle));
    const auto all = terminal->sent();
    const auto prices =
        those(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()),
              {c.prefix});
    ASSERT_GE(prices.size(), 2u);
    EXPECT_EQ(prices[prices.size() - 1], c.newest);
    EXPECT_EQ(prices[prices.size() - 2], c.newest);
    EXPECT_GT(state->hub(c.family).delivery().dropped(), before);
    act(c.market, "close");
    ASSERT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 0; }, kSettle, kPoll));
  }
}

// A terminal that takes nothing for well past the keep-alive's limit: the connection stays
// and answers every ping; a kline subscription that gets a 65th closed kline while 64 wait
// ends after them, and only it; the others deliver everything (a price subscription its
// newest) once the terminal is back.
TEST_F(BusyTerminal, ATerminalThatStopsAnsweringEndsOnlyTheKlinesPastTheLimit) {
  qex::wsklines(*ctx, *state, "S_BTCUSDT.1m;S_ETHUSDT.1m");
  qex::wsprice(*ctx, *state, "S_LTCUSDT");
  ASSERT_TRUE(waitStreams("spot", 3));
  ASSERT_EQ(controlNumber(act("spot", "count"), "connections"), 1);

  terminal->shut();
  act("/spot/ws/ltcusdt@aggTrade", "emit", trade("LTCUSDT", "0.5"));
  ASSERT_TRUE(terminal->waitHeld());  // the one message in flight
  const auto shutAt = std::chrono::steady_clock::now();
  const long pongsBefore = controlNumber(act("spot", "count"), "pongs");
  flood("/spot/ws/btcusdt@kline_1m", 200, 70, numberedKline("BTCUSDT"));
  flood("/spot/ws/ethusdt@kline_1m", 200, 10, numberedKline("ETHUSDT"));
  flood("/spot/ws/ltcusdt@aggTrade", 50, 100);
  std::this_thread::sleep_until(shutAt + 3 * kKeepAlive);
  const std::string whileShut = act("spot", "count");
  EXPECT_EQ(controlNumber(whileShut, "connections"), 1) << whileShut;
  EXPECT_GE(controlNumber(whileShut, "pongs") - pongsBefore, 5) << whileShut;
  terminal->open();

  const std::string btcEnd = "CTP#WS_SPOT_KLINE_RE=BTCUSDT";
  const std::string ltcNewest = spotPrice("LTCUSDT", "100");
  ASSERT_TRUE(terminal->waitFor(
      [&](const std::vector<std::string>& all) {
        return std::count(all.begin(), all.end(), btcEnd) == 1 &&
               std::count(all.begin(), all.end(), ltcNewest) == 1 &&
               those(all, {"CTP#KLINE=;IM_ETHUSDT,"}).size() == 10;
      },
      kSettle));
  const auto all = terminal->sent();
  const auto btc = those(all, {"CTP#KLINE=;S_BTCUSDT,", btcEnd});
  ASSERT_EQ(btc.size(), streams::kMaxWaiting + 1);
  for (size_t i = 0; i < streams::kMaxWaiting; ++i) {
    EXPECT_TRUE(startsWith(btc[i], "CTP#KLINE=;S_BTCUSDT,1," + std::to_string(i + 1) + "60," +
                                       std::to_string(i + 1) + ","))
        << btc[i];
  }
  EXPECT_EQ(btc.back(), btcEnd);
  EXPECT_EQ(those(all, {"CTP#KLINE=;CM_BTCUSDT,"}).size(), streams::kMaxWaiting);
  EXPECT_EQ(those(all, {"CTP#WS_"}), std::vector<std::string>{btcEnd});
  EXPECT_EQ(those(all, {"CTPPRICE=S_LTCUSDT,"}).back(), ltcNewest);
  EXPECT_EQ(controlNumber(act("spot", "count"), "connections"), 1);
}

// A subscription's end waits behind what it still had waiting: the newest price, every
// closed kline in order.
TEST_F(BusyTerminal, AnEndComesAfterWhatWaits) {
  qex::wsprice(*ctx, *state, "S_AAAUSDT");
  qex::wsklines(*ctx, *state, "S_BBBUSDT.1m");
  ASSERT_TRUE(waitStreams("spot", 2));
  terminal->shut();
  act("/spot/ws/aaausdt@aggTrade", "emit", trade("AAAUSDT", "1"));
  ASSERT_TRUE(terminal->waitHeld());
  for (int n = 2; n <= 20; ++n) {
    act("/spot/ws/aaausdt@aggTrade", "emit", trade("AAAUSDT", std::to_string(n)));
  }
  std::string kline = numberedKline("BBBUSDT");
  for (int n = 1; n <= 5; ++n) {
    std::string k = kline;
    for (size_t at; (at = k.find("{n}")) != std::string::npos;) k.replace(at, 3, std::to_string(n));
    act("/spot/ws/bbbusdt@kline_1m", "emit", k);
  }
  act("spot", "close");  // after the events on the same connection
  terminal->open();

  struct Case {
    std::vector<std::string> prefixes;
    std::vector<std::string> expect;
  };
  std::vector<std::string> klines;
  for (int n = 1; n <= 5; ++n) {
    klines.push_back("CTP#KLINE=;S_BBBUSDT,1," + std::to_string(n) + "60," + std::to_string(n) +
                     ",2.5,0.5,1.5,7");
  }
  klines.push_back("CTP#WS_SPOT_KLINE_RE=BBBUSDT");
  const std::vector<Case> cases{
      {{"CTPPRICE=S_AAAUSDT,", "CTP#WS_SPOT_PRICE_RE=AAAUSDT"},
       {spotPrice("AAAUSDT", "1"), spotPrice("AAAUSDT", "20"), "CTP#WS_SPOT_PRICE_RE=AAAUSDT"}},
      {{"CTP#KLINE=;S_BBBUSDT,", "CTP#WS_SPOT_KLINE_RE=BBBUSDT"}, klines},
  };
  ASSERT_TRUE(terminal->waitFor(
      [&](const std::vector<std::string>& all) { return those(all, {"CTP#WS_"}).size() == 2; },
      kSettle));
  ASSERT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 0; }, kSettle, kPoll));
  for (const Case& c : cases) {
    EXPECT_EQ(those(terminal->sent(), c.prefixes), c.expect);
  }
}

// The real vexil and a terminal stand-in at 50 ms a message: an order line while a busy
// symbol floods the terminal with prices. The order's own messages (the weight, the result,
// the finished notice) each wait behind at most one price: the family's one message in
// flight. (The request to the local simulator takes far less than a message time, so
// between the poll and the weight there is room for one price more at most.)
class BusyTerminalOrder : public ::testing::Test {
 protected:
  static constexpr auto kMessageTime = 50ms;
  void SetUp() override {
    desktop_ = std::make_unique<ScopedDesktop>();
    exsim_ = std::make_unique<ExsimProcess>();
    terminal_ = std::make_unique<TerminalStandin>(
        [](std::string_view, TerminalStandin::Clock::time_point) {
          std::this_thread::sleep_for(kMessageTime);
        },
        true);
    vexil_ = std::make_unique<testsupport::VexilProcess>(exsim_->dir());
    ASSERT_TRUE(vexil_->waitForOutput("timezone info =", 30s)) << vexil_->stdoutText();
    ASSERT_TRUE(terminal_->waitForVexil(30s)) << vexil_->stdoutText();
  }
  void TearDown() override {
    vexil_.reset();
    terminal_.reset();
    exsim_.reset();
    desktop_.reset();
  }

  // Carries out one order line; the texts from the poll that took it to its finished notice.
  std::vector<std::string> orderLine(const std::string& echo) {
    const size_t mark = terminal_->messages().size();
    terminal_->queueOrderBatch("CTP#Order=S,BTCUSDT,KD,0.001," + echo);
    EXPECT_TRUE(terminal_->waitForPrefix("CTP#orderfinished=" + echo, 60s, mark))
        << vexil_->stdoutText();
    const auto all = terminal_->messages();
    const auto done = std::find(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end(),
                                "CTP#orderfinished=" + echo);
    if (done == all.end()) return {};
    // The poll that took the batch: no poll comes between it and the line's notice.
    const auto poll = std::find(std::make_reverse_iterator(done), all.rend(), "CTP#getorder");
    if (poll == all.rend()) return {};
    return std::vector<std::string>(poll.base() - 1, done + 1);
  }

  std::unique_ptr<ScopedDesktop> desktop_;
  std::unique_ptr<ExsimProcess> exsim_;
  std::unique_ptr<TerminalStandin> terminal_;
  std::unique_ptr<testsupport::VexilProcess> vexil_;
};

TEST_F(BusyTerminalOrder, OrdersDoNotWaitBehindPrices) {
  // The order's own messages between the poll and the finished notice, with no streams.
  std::vector<std::string> quiet;
  for (const std::string& m : orderLine("1,quiet")) {
    if (!startsWith(m, "CTPPRICE=")) quiet.push_back(m);
  }
  ASSERT_FALSE(quiet.empty());

  std::string list = "S_BUSYUSDT";
  for (int i = 0; i < 4; ++i) list += ";S_Q" + std::to_string(i) + "USDT";
  ASSERT_TRUE(terminal_->sendCommand("WSPRICE," + list));
  ASSERT_TRUE(waitUntil(
      [&] {
        return controlNumber(
                   exsim_->control("POST", "/_sim/stream", R"({"market":"spot","action":"count"})"),
                   "streams") == 5;
      },
      60s, 50ms));
  exsim_->control("POST", "/_sim/stream",
                  R"({"path":"/spot/ws/busyusdt@aggTrade","action":"flood","rate":200,)"
                  R"("count":20000})");
  ASSERT_TRUE(terminal_->waitForPrefix("CTPPRICE=S_BUSYUSDT,", 60s));

  const auto busy = orderLine("2,busy");
  ASSERT_FALSE(busy.empty());
  // The same messages of the order. Prices go on while the order waits for the exchange (the
  // gap before each weight message, which follows an answer), however long that takes; between
  // two messages the order sends back to back, at most the price in flight and one that met
  // the order's message at the terminal: never a backlog.
  std::vector<std::string> own;
  std::vector<int> pricesBefore;
  int prices = 0;
  for (size_t i = 1; i < busy.size(); ++i) {
    if (startsWith(busy[i], "CTPPRICE=")) {
      ++prices;
      continue;
    }
    own.push_back(busy[i]);
    pricesBefore.push_back(prices);
    prices = 0;
  }
  ASSERT_EQ(own.size() + 1, quiet.size());
  for (size_t i = 0; i < own.size(); ++i) {
    SCOPED_TRACE(own[i]);
    EXPECT_EQ(own[i].substr(0, own[i].find('=')), quiet[i + 1].substr(0, quiet[i + 1].find('=')));
    if (!startsWith(own[i], "CTP#WEIGHTUSED=")) {
      EXPECT_LE(pricesBefore[i], 2);
    }
  }
}

}  // namespace
