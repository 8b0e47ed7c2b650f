// The scheduler, held between cycles by the test and let through one cycle at a time, with
// vexil's window, queues, dispatcher and order batches in this process, the exchange
// simulator behind them and a terminal stand-in in front: every count is exact.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "bridge/core/context.h"
#include "bridge/core/log.h"
#include "bridge/core/terminal_port.h"
#include "bridge/core/weight.h"
#include "bridge/exchange/client.h"
#include "bridge/hostlink/scheduler.h"
#include "bridge/hostlink/window.h"
#include "desktop/desktop.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/minute_clock.h"
#include "tests/support/scoped_desktop.h"
#include "tests/support/terminal_standin.h"
#include "tests/support/vexil_process.h"
#include "tests/support/wait.h"

namespace qex {
namespace {

using namespace std::chrono_literals;

// The scheduler's pause replaced by a gate: the task waits there until the test lets one
// cycle through, and the test knows a cycle is over when the task is back at the gate.
class CycleGate {
 public:
  // Lets the task run one cycle without waiting for its end.
  void release() {
    std::lock_guard<std::mutex> hold(mu_);
    ++served_;
    ++released_;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> hold(mu_);
    ++arrivals_;
    cv_.notify_all();
    cv_.wait(hold, [this] { return released_ > 0; });
    --released_;
  }
  // Lets one cycle run; true once the task has come back to the gate.
  bool runCycle(std::chrono::milliseconds limit = 120s) {
    std::unique_lock<std::mutex> hold(mu_);
    if (!cv_.wait_for(hold, limit, [this] { return arrivals_ > served_; })) return false;
    const int64_t next = ++served_ + 1;
    ++released_;
    cv_.notify_all();
    return cv_.wait_for(hold, limit, [&] { return arrivals_ >= next; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t arrivals_ = 0;  // times the task came to the gate
  int64_t served_ = 0;    // cycles let through
  int released_ = 0;
};

class HeldScheduler : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = std::make_unique<ExsimProcess>();
    exchange::Endpoints e;
    e.spot = e.futures = e.delivery = sim_->baseUrl();
    e.spotStream = sim_->streamBase() + "/spot";
    e.futuresStream = sim_->streamBase() + "/futures/market";
    e.deliveryStream = sim_->streamBase() + "/delivery";
    e.caFile = sim_->caFile();
    ctx_->endpoints = e;
    http_ = std::make_shared<exchange::HttpClient>(e.caFile);
    installWeightTransport(*ctx_, *http_);
    const std::string secret = sim_->configValue("secretkey");
    const std::string pem = exchange::wrapPem(secret);
    const auto type = exchange::keyTypeFor(secret);
    const std::string key = sim_->configValue("apikey");
    ctx_->Spotclient = std::make_shared<exchange::Client>(http_, e.spot, key, pem, type);
    ctx_->Futureclient = std::make_shared<exchange::Client>(http_, e.futures, key, pem, type);
    ctx_->Deleveryclient = std::make_shared<exchange::Client>(http_, e.delivery, key, pem, type);
    logPath_ = scope_.path() + "/debug.log";
    log::init(logPath_);

    desk_ = desktop::openDesktop();
    port_ = std::make_shared<WindowTerminalPort>(*desk_);
    ctx_->terminal = port_;
    std::promise<desktop::Handle> made;
    windowThread_ = std::thread([this, &made] {
      Window window(*desk_, *ctx_);
      if (!window.RegisterClass(kVexilClass) || !window.CreateWindow(kVexilClass, kVexilTitle)) {
        made.set_value(0);
        return;
      }
      made.set_value(window.hwnd);
      window.Run();
    });
    window_ = made.get_future().get();
    ASSERT_NE(window_, 0u);
    terminal_ = std::make_unique<TerminalStandin>();
    startTasks();
  }

  // The task never ends: after the test it waits at this test's gate for good, holding this
  // test's context and module states, and touches nothing else.
  virtual void startTasks() {
    startScheduler(ctx_, states_, [gate = gate_] { gate->wait(); });
  }

  void TearDown() override {
    terminal_.reset();
    if (window_) desk_->closeWindow(window_);
    if (windowThread_.joinable()) windowThread_.join();
    port_->detach();  // stream tasks may outlive the test; the desktop does not
    log::init(scope_.path() + "/after.log");  // lets go of debug.log before the folder goes
  }

  size_t count(const std::string& text, size_t from = 0) const {
    const auto all = terminal_->messages();
    return static_cast<size_t>(
        std::count(all.begin() + std::min(from, all.size()), all.end(), text));
  }
  size_t countPrefix(std::string_view prefix, size_t from = 0) const {
    const auto all = terminal_->messages();
    size_t n = 0;
    for (size_t i = from; i < all.size(); ++i) n += all[i].rfind(prefix, 0) == 0;
    return n;
  }
  std::string logText() {
    log::flush();
    return testsupport::readFile(logPath_);
  }

  static constexpr const char* kPriceReply = "CTP#MSG=Websocket Price successfully";

  CycleGate& gate() { return *gate_; }

  ScopedDesktop scope_;
  std::shared_ptr<Context> ctx_ = std::make_shared<Context>();
  std::shared_ptr<ModuleStates> states_ = std::make_shared<ModuleStates>();
  std::shared_ptr<CycleGate> gate_ = std::make_shared<CycleGate>();
  std::unique_ptr<ExsimProcess> sim_;
  std::shared_ptr<exchange::HttpClient> http_;
  std::string logPath_;
  std::unique_ptr<desktop::Desktop> desk_;
  std::shared_ptr<WindowTerminalPort> port_;
  std::thread windowThread_;
  desktop::Handle window_ = 0;
  std::unique_ptr<TerminalStandin> terminal_;
};

TEST_F(HeldScheduler, FiveQueriesPerCycleAndTheRestInTheNext) {
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(terminal_->sendCommand("WSPRICE,"));
  ASSERT_TRUE(gate().runCycle());
  EXPECT_EQ(count(kPriceReply), 5u);
  EXPECT_EQ(count("CTP#getorder"), 10u);
  ASSERT_TRUE(gate().runCycle());
  EXPECT_EQ(count(kPriceReply), 7u);
  EXPECT_EQ(count("CTP#getorder"), 20u);
  ASSERT_TRUE(gate().runCycle());
  EXPECT_EQ(count(kPriceReply), 7u);
}

// 120 queries and 120 order batches while the task is held: each queue keeps exactly the
// first 99, in order, and the rest are gone.
TEST_F(HeldScheduler, QueuesKeepTheFirstNinetyNineOfOneHundredTwenty) {
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(terminal_->sendCommand("WSPRICE,"));
    ASSERT_TRUE(terminal_->sendCommand("CTP#Order=Q,X,KD,1," + std::to_string(i) + ",z"));
  }
  // 99 queries take 20 cycles at five a cycle, 99 batches 10 cycles at ten; one more shows
  // that nothing was kept beyond them.
  for (int cycle = 0; cycle < 21; ++cycle) ASSERT_TRUE(gate().runCycle()) << cycle;
  EXPECT_EQ(count(kPriceReply), 99u);
  std::vector<int> finished;
  for (const auto& m : terminal_->messages()) {
    if (m.rfind("CTP#orderfinished=", 0) == 0) finished.push_back(std::stoi(m.substr(18)));
  }
  ASSERT_EQ(finished.size(), 99u);
  for (int i = 0; i < 99; ++i) EXPECT_EQ(finished[i], i);
}

// Five futures kline commands meet a 20 s ban: each fails once, with one message, and waits
// without taking a slot or asking the exchange again, while spot queries are answered each
// cycle; once the ban is over all five are answered, in order, in one cycle.
TEST_F(HeldScheduler, KlinesWaitOutABanAndAreAnsweredAfterIt) {
  const std::vector<std::string> klines = {"KLINE,F,BTCUSDT,1m,3", "KLINE,F,BTCUSDT,1m,4",
                                           "KLINE,F,ETHUSDT,1m,3", "KLINE,F,ETHUSDT,1m,4",
                                           "KLINE,F,BTCUSDT,5m,3"};
  sim_->control("POST", "/_sim/ban", R"({"api":"futures","status":429,"seconds":20})");
  sim_->control("POST", "/_sim/journal/clear");
  for (const std::string& k : klines) ASSERT_TRUE(terminal_->sendCommand(k));
  ASSERT_TRUE(gate().runCycle());
  const std::string failure = "CTP#MSG=error in getkline F,";
  EXPECT_EQ(countPrefix(failure), 5u);
  EXPECT_EQ(countPrefix("CTP#KLINE="), 0u);
  EXPECT_EQ(states_->klineWaits.size(), 5u);
  const auto klineRequests = [&] {
    const std::string journal = sim_->journal();
    size_t n = 0;
    for (size_t at = journal.find("/fapi/v1/klines"); at != std::string::npos;
         at = journal.find("/fapi/v1/klines", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(klineRequests(), 1u);  // the first met the ban; the others were not sent

  // During the ban: a spot query in every cycle is answered in that cycle; the waiting
  // commands send nothing, ask nothing and take no slot.
  for (int cycle = 0; cycle < 3; ++cycle) {
    const size_t from = terminal_->messages().size();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(terminal_->sendCommand("WSPRICE,"));
    ASSERT_TRUE(gate().runCycle());
    EXPECT_EQ(count(kPriceReply, from), 5u) << cycle;
  }
  EXPECT_EQ(countPrefix(failure), 5u);
  EXPECT_EQ(klineRequests(), 1u);
  ASSERT_TRUE(ctx_->Futureclient->banRefusal("GET", "/fapi/v1/klines").has_value())
      << "the ban ended before the test had seen it at work";

  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return !ctx_->Futureclient->banRefusal("GET", "/fapi/v1/klines"); }, 40s, 100ms));
  const size_t from = terminal_->messages().size();
  ASSERT_TRUE(gate().runCycle());
  // Each reply by its first record's symbol and interval, and how many records it holds.
  std::vector<std::string> replies;
  for (const auto& m : terminal_->messages()) {
    if (m.rfind("CTP#KLINE=", 0) != 0) continue;
    const size_t interval = m.find(',') + 1;
    replies.push_back(m.substr(11, m.find(',', interval) - 11) + " x" +
                      std::to_string(std::count(m.begin(), m.end(), ';')));
  }
  const std::vector<std::string> expected = {"F_BTCUSDT,1 x2", "F_BTCUSDT,1 x3", "F_ETHUSDT,1 x2",
                                             "F_ETHUSDT,1 x3", "F_BTCUSDT,5 x2"};
  EXPECT_EQ(replies, expected);
  EXPECT_EQ(countPrefix("CTP#KLINE=", from), 5u);
  EXPECT_EQ(countPrefix(failure), 5u);
  EXPECT_EQ(states_->klineWaits.size(), 0u);
  EXPECT_NE(logText().find("waits for the ban to end"), std::string::npos);
}

// In a cycle the order part comes first: the batch's notices, then every poll, then the
// query's reply.
TEST_F(HeldScheduler, OrderNoticesComeBeforeTheFirstQueryReply) {
  terminal_->queueOrderBatch("CTP#Order=Q,X,KD,1,1,a");
  ASSERT_TRUE(terminal_->sendCommand("WSPRICE,"));
  ASSERT_TRUE(gate().runCycle());
  const auto all = terminal_->messages();
  auto at = [&](const std::string& text) {
    return std::find(all.begin(), all.end(), text) - all.begin();
  };
  const auto reply = at(kPriceReply);
  ASSERT_LT(static_cast<size_t>(reply), all.size());
  EXPECT_LT(at("CTP#MSG="), reply);
  EXPECT_LT(at("CTP#orderfinished=1,a"), reply);
  const auto lastPoll = std::find(all.rbegin(), all.rend(), "CTP#getorder").base() - all.begin();
  EXPECT_LE(lastPoll, reply);
  EXPECT_EQ(count("CTP#getorder"), 10u);
}

// A command taken while the exchange reports 1000 is logged and dropped; it is not carried
// out once the gate opens again. 999 is below the gate.
TEST_F(HeldScheduler, CommandTakenWhileTheGateIsClosedIsLoggedAndDropped) {
  const auto minute = testsupport::atMinuteStart(ctx_->usedWeights);
  sim_->control("POST", "/_sim/weight", R"({"value":"1000"})");
  ASSERT_TRUE(terminal_->sendCommand("SPOTPING"));
  ASSERT_TRUE(terminal_->sendCommand("SPOTACT"));
  ASSERT_TRUE(gate().runCycle());
  EXPECT_EQ(count("CTP#WEIGHTUSED=1000"), 1u);
  EXPECT_EQ(ctx_->usedWeights.used("the spot API", minute), 1000);
  EXPECT_EQ(countPrefix("CTP#SpotACCOUNT="), 0u);
  EXPECT_NE(logText().find("cmd from host is: SPOTACT\n"), std::string::npos);

  sim_->control("POST", "/_sim/weight", R"({"value":"999"})");
  ASSERT_TRUE(terminal_->sendCommand("SPOTPING"));
  ASSERT_TRUE(gate().runCycle());
  EXPECT_EQ(count("CTP#WEIGHTUSED=999"), 1u);
  ASSERT_TRUE(gate().runCycle());
  EXPECT_EQ(countPrefix("CTP#SpotACCOUNT="), 0u) << "the dropped command came back";

  ASSERT_TRUE(terminal_->sendCommand("SPOTACT"));
  ASSERT_TRUE(gate().runCycle());
  EXPECT_EQ(countPrefix("CTP#SpotACCOUNT="), 1u);
}

// A reply longer than 500 bytes is logged as its first 500 bytes and sent whole.
TEST_F(HeldScheduler, LongReplyIsCutInTheLogOnly) {
  ASSERT_TRUE(terminal_->sendCommand("PAIRS"));
  ASSERT_TRUE(gate().runCycle());
  const auto all = terminal_->messages();
  auto reply = std::find_if(all.begin(), all.end(),
                            [](const std::string& m) { return m.rfind("CTP#Pairs=", 0) == 0; });
  ASSERT_NE(reply, all.end());
  ASSERT_GT(reply->size(), 500u);
  const std::string log = logText();
  EXPECT_NE(log.find(": " + reply->substr(0, 500) + "\n"), std::string::npos);
  EXPECT_EQ(log.find(reply->substr(0, 501)), std::string::npos);
}

// An order's fresh snapshot is sent whole and logged as its first 1000 bytes.
TEST_F(HeldScheduler, SnapshotAfterAnOrderIsCutInTheLogOnly) {
  terminal_->queueOrderBatch("CTP#Order=F,BTCUSDT,KK,0.01,1,a");
  ASSERT_TRUE(gate().runCycle());
  const auto all = terminal_->messages();
  auto snapshot = std::find_if(all.begin(), all.end(), [](const std::string& m) {
    return m.rfind("CTP#FutureAccount=", 0) == 0;
  });
  ASSERT_NE(snapshot, all.end());
  ASSERT_GT(snapshot->size(), 1000u);
  const std::string log = logText();
  EXPECT_NE(log.find(": " + snapshot->substr(0, 1000) + "\n"), std::string::npos);
  EXPECT_EQ(log.find(snapshot->substr(0, 1001)), std::string::npos);
}

// A count too large for 64 bits counts as the largest one, then is cut to a million klines:
// the fetch pages back until the symbol's history (100 minutes here, on a pinned clock) runs
// out.
TEST_F(HeldScheduler, KlineCountPastSixtyFourBits) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  sim_->control("POST", "/_sim/clock",
                "{\"pinMs\":" + std::to_string((now / 60000 - 30) * 60000 + 30000) + "}");
  ASSERT_TRUE(terminal_->sendCommand("KLINE,S,TINYUSDT,1m,99999999999999999999999"));
  ASSERT_TRUE(gate().runCycle());
  const auto all = terminal_->messages();
  auto reply = std::find_if(all.begin(), all.end(),
                            [](const std::string& m) { return m.rfind("CTP#KLINE=", 0) == 0; });
  ASSERT_NE(reply, all.end());
  EXPECT_EQ(std::count(reply->begin(), reply->end(), ';'), 99) << reply->substr(0, 300);
  // The count saturates at the largest 64-bit value, which is then cut to a million klines.
  EXPECT_NE(logText().find("K线数量 9223372036854775807 超过上限, 按 1000000 根获取"),
            std::string::npos);
  EXPECT_NE(logText().find("剩余 999901 根"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// The fast order mode: the order task polls on its own while the test holds the cycle.

// Once closed, whoever passes here stays for good (the test is over).
class Latch {
 public:
  void passOrStay() {
    std::unique_lock<std::mutex> hold(mu_);
    if (!open_) {
      ++staying_;
      cv_.notify_all();
    }
    cv_.wait(hold, [this] { return open_; });
  }
  // Closes it; true once a task stays here (it logs nothing more that a later test's log
  // could meet).
  bool closeAndWaitForATask(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(mu_);
    open_ = false;
    return cv_.wait_for(hold, limit, [this] { return staying_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int staying_ = 0;
};

class FastOrderMode : public HeldScheduler {
 protected:
  void startTasks() override {
    OrderPacing pacing;
    pacing.fastPoll = 20ms;
    // The product's wait between polls; after the test the order task stays in it.
    pacing.wait = [latch = latch_, wait = pollWaitOf(pacing.fastPoll)](Context& ctx) {
      latch->passOrStay();
      return wait(ctx);
    };
    startScheduler(
        ctx_, states_, [gate = gate_] { gate->wait(); }, pacing);
  }
  void TearDown() override {
    EXPECT_TRUE(latch_->closeAndWaitForATask(60s));
    HeldScheduler::TearDown();
  }

  // Index of the first message equal to text, or the count of all messages.
  static size_t indexOf(const std::vector<std::string>& all, const std::string& text) {
    return static_cast<size_t>(std::find(all.begin(), all.end(), text) - all.begin());
  }

  std::shared_ptr<Latch> latch_ = std::make_shared<Latch>();
};

// A query command waits at the exchange (the simulator holds its kline answer); meanwhile an
// order batch is polled and carried out in full: result, finished notice and snapshot all
// reach the terminal before the query's reply.
TEST_F(FastOrderMode, AnOrderIsCarriedOutWhileAQueryIsHeldAtTheExchange) {
  sim_->control("POST", "/_sim/fault",
                R"({"path":"/api/v3/klines","action":"delay","delayMs":8000})");
  ASSERT_TRUE(terminal_->sendCommand("KLINE,S,BTCUSDT,1m,10"));
  gate().release();
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return logText().find("cmd from host is: KLINE,S,BTCUSDT") != std::string::npos; }, 30s,
      10ms));
  terminal_->queueOrderBatch("CTP#Order=S,BTCUSDT,KD,0.001,7,x");
  ASSERT_TRUE(terminal_->waitForPrefix("CTP#SpotACCOUNT=", 30s));
  ASSERT_TRUE(terminal_->waitForPrefix("CTP#KLINE=", 60s));
  const auto all = terminal_->messages();
  const size_t reply = indexOf(all, *terminal_->waitForPrefix("CTP#KLINE=", 0s));
  const size_t result = indexOf(all, *terminal_->waitForPrefix("CTP#MSG=", 0s));
  EXPECT_NE(all.at(result).find("OrderID"), std::string::npos) << all.at(result);
  EXPECT_LT(result, reply);
  EXPECT_LT(indexOf(all, "CTP#orderfinished=7,x"), reply);
  EXPECT_LT(indexOf(all, *terminal_->waitForPrefix("CTP#SpotACCOUNT=", 0s)), reply);
}

// No cycle runs at all: polled batches and one the terminal sends unasked are carried out
// one at a time in arrival order, lines in order, whatever the request weight. The cycle,
// let through once, still serves five queries.
TEST_F(FastOrderMode, BatchesRunOneAtATimeInArrivalOrderWithoutAnyCycle) {
  // Every counter a query could meet is past its gate.
  testsupport::atMinuteStart(ctx_->usedWeights);
  for (const char* counter : {"the spot API", "the futures and delivery APIs"}) {
    ctx_->usedWeights.note(counter, 1500, ctx_->usedWeights.exchangeNow());
  }
  terminal_->queueOrderBatch("CTP#Order=Q,X,KD,1,1,a%Q,X,KD,1,2,a");
  terminal_->queueOrderBatch("CTP#Order=Q,X,KD,1,3,a");
  ASSERT_TRUE(terminal_->waitForPrefix("CTP#orderfinished=3,", 30s));
  ASSERT_TRUE(terminal_->sendCommand("CTP#Order=Q,X,KD,1,4,a%Q,X,KD,1,5,a"));
  ASSERT_TRUE(terminal_->waitForPrefix("CTP#orderfinished=5,", 30s));
  std::vector<std::string> notices;
  for (const auto& m : terminal_->messages()) {
    if (m != "CTP#getorder") notices.push_back(m);
  }
  const std::vector<std::string> expected = {
      "CTP#MSG=", "CTP#orderfinished=1,a", "CTP#MSG=", "CTP#orderfinished=2,a",
      "CTP#MSG=", "CTP#orderfinished=3,a", "CTP#MSG=", "CTP#orderfinished=4,a",
      "CTP#MSG=", "CTP#orderfinished=5,a"};
  EXPECT_EQ(notices, expected);

  ctx_->usedWeights.note("the spot API", 0, ctx_->usedWeights.exchangeNow());
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(terminal_->sendCommand("WSPRICE,"));
  ASSERT_TRUE(gate().runCycle());
  EXPECT_EQ(count(kPriceReply), 5u);
  ASSERT_TRUE(gate().runCycle());
  EXPECT_EQ(count(kPriceReply), 7u);
}

}  // namespace
}  // namespace qex
