// Subscriptions sharing connections ([streams] per_connection above 1) against the exchange
// simulator over TLS: where subscriptions go, how events are routed to them, and what each
// hears when its connection or its SUBSCRIBE fails. The other stream tests stay at
// per_connection=1 (one stream per connection), which they count connections by.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bridge/core/context.h"
#include "bridge/streams/kline_streams.h"
#include "bridge/streams/price_streams.h"
#include "bridge/streams/stream_hub.h"
#include "bridge/streams/stream_tasks.h"
#include "common/text.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/send_capture.h"
#include "tests/support/sim_streams.h"
#include "tests/support/stream_events.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
namespace streams = qex::streams;
using testsupport::waitUntil;

namespace {

constexpr auto kSettle = 20s;  // how long a stream may take to open, end or deliver
constexpr auto kPoll = 10ms;

using testsupport::trade;

// A closed kline of BTCUSDT in the given interval.
std::string closedKline(const std::string& interval) {
  return testsupport::kline(1700028799999, true, interval);
}

class SharedStreams : public SimulatorSuite<> {
 protected:
  void SetUp() override {
    sim->reset();
    useSimulatorStreams(ctx->endpoints, *sim);
    ctx->timezone_offset = 0;
  }
  void TearDown() override {
    for (const char* market : {"spot", "futures", "delivery"}) {
      sim->control("POST", "/_sim/stream",
                   std::string(R"({"market":")") + market + R"(","action":"close"})");
    }
    EXPECT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 0; }, kSettle, kPoll));
  }

  std::string act(const std::string& target, const std::string& action,
                  const std::string& data = "") {
    const bool market = target.find('/') == std::string::npos;
    std::string body = std::string("{\"") + (market ? "market" : "path") +
                       "\":" + jsonText(target) + ",\"action\":\"" + action + "\"";
    if (!data.empty()) body += ",\"data\":" + jsonText(data);
    return sim->control("POST", "/_sim/stream", body + "}");
  }
  // Connections that carry the stream (a path) or are open on the market.
  long connections(const std::string& target) {
    return controlNumber(act(target, "count"), "connections");
  }
  bool waitCarried(const std::string& path) {
    return waitUntil([&] { return connections(path) == 1; }, kSettle, kPoll);
  }

  std::shared_ptr<qex::Context> ctx = std::make_shared<qex::Context>();
  std::shared_ptr<streams::StreamState> state = std::make_shared<streams::StreamState>();
  SendCapture sent{*ctx};
};

// Three streams per connection: four futures streams of two commands take two connections
// (the second command's first stream by SUBSCRIBE on the first connection); an event goes
// to the subscriptions of its exact stream name, twice for a symbol asked for twice.
TEST_F(SharedStreams, EventsReachTheSubscriptionsOfTheirExactStreamName) {
  state->perConnection = 3;
  qex::wsprice(*ctx, *state, "F_BTCUSDT;F_BTCUSDT;F_ETHUSDT");
  ASSERT_TRUE(waitCarried("/futures/market/ws/btcusdt@aggTrade"));
  ASSERT_TRUE(waitCarried("/futures/market/ws/ethusdt@aggTrade"));
  qex::wsklines(*ctx, *state, "F_BTCUSDT.1m;F_BTCUSDT.1M");
  ASSERT_TRUE(waitCarried("/futures/market/ws/btcusdt@kline_1m"));
  ASSERT_TRUE(waitCarried("/futures/market/ws/btcusdt@kline_1M"));
  const std::string all = act("futures", "count");
  EXPECT_EQ(controlNumber(all, "connections"), 2) << all;
  EXPECT_EQ(controlNumber(all, "streams"), 4) << all;

  act("/futures/market/ws/btcusdt@aggTrade", "emit", trade("BTCUSDT", "43000.5"));
  act("/futures/market/ws/btcusdt@kline_1M", "emit", closedKline("1M"));
  act("/futures/market/ws/ethusdt@aggTrade", "emit", trade("ETHUSDT", "2200.25"));
  EXPECT_TRUE(sent.waitCount("CTPPRICE=F_BTCUSDT,43000.5", 2, kSettle));
  EXPECT_TRUE(sent.waitCount("CTPPRICE=F_ETHUSDT,2200.25", 1, kSettle));
  EXPECT_TRUE(waitUntil([&] { return sent.countPrefix("CTP#KLINE=;F_BTCUSDT,43200,") == 1; },
                        kSettle, kPoll));
  act("/futures/market/ws/btcusdt@kline_1m", "emit", closedKline("1m"));
  EXPECT_TRUE(
      waitUntil([&] { return sent.countPrefix("CTP#KLINE=;F_BTCUSDT,1,") == 1; }, kSettle, kPoll));
  EXPECT_EQ(sent.count("CTPPRICE=F_BTCUSDT,43000.5"), 2u);
  EXPECT_EQ(sent.countPrefix("CTP#KLINE="), 2u);
  EXPECT_EQ(sent.countPrefix("CTP#WS_"), 0u);
}

// A connection that ends (closed by the exchange, or cut without a close frame) gives each
// subscription on it one error message, and only those; the others go on delivering.
TEST_F(SharedStreams, AConnectionsEndReachesEverySubscriptionOnItOnce) {
  state->perConnection = 2;
  qex::wsprice(*ctx, *state, "S_BTCUSDT;S_ETHUSDT;S_LTCUSDT");
  for (const char* s : {"btcusdt", "ethusdt", "ltcusdt"}) {
    ASSERT_TRUE(waitCarried(std::string("/spot/ws/") + s + "@aggTrade")) << s;
  }
  EXPECT_EQ(connections("spot"), 2);

  act("/spot/ws/btcusdt@aggTrade", "close");
  EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_PRICE_RE=BTCUSDT", 1, kSettle));
  EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_PRICE_RE=ETHUSDT", 1, kSettle));
  act("/spot/ws/ltcusdt@aggTrade", "emit", trade("LTCUSDT", "70.5"));
  EXPECT_TRUE(sent.waitCount("CTPPRICE=S_LTCUSDT,70.5;CM_LTCUSDT,70.5;IM_LTCUSDT,70.5", 1));
  EXPECT_EQ(sent.count("CTP#WS_SPOT_PRICE_RE=LTCUSDT"), 0u);

  act("/spot/ws/ltcusdt@aggTrade", "drop");
  EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_PRICE_RE=LTCUSDT", 1, kSettle));
  EXPECT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 0; }, kSettle, kPoll));
  for (const char* s : {"BTCUSDT", "ETHUSDT", "LTCUSDT"}) {
    EXPECT_EQ(sent.count(std::string("CTP#WS_SPOT_PRICE_RE=") + s), 1u) << s;
  }
}

// A stream the exchange refuses fails alone: its SUBSCRIBE is refused whole, each of its
// streams is asked for again alone, and only the refused one fails, once; the connection and
// the other subscriptions go on. A kline interval the exchange does not know is refused the
// same way.
TEST_F(SharedStreams, ARefusedStreamFailsAlone) {
  state->perConnection = 3;
  act("/spot/ws/xrpusdt@aggTrade", "refuse");
  qex::wsprice(*ctx, *state, "S_BTCUSDT");
  ASSERT_TRUE(waitCarried("/spot/ws/btcusdt@aggTrade"));
  qex::wsprice(*ctx, *state, "S_XRPUSDT;S_ETHUSDT");
  EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_PRICE_RE=XRPUSDT", 1, kSettle));
  ASSERT_TRUE(waitCarried("/spot/ws/ethusdt@aggTrade"));
  qex::wsklines(*ctx, *state, "S_BTCUSDT.7x");
  EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_KLINE_RE=BTCUSDT", 1, kSettle));

  act("/spot/ws/btcusdt@aggTrade", "emit", trade("BTCUSDT", "43001"));
  act("/spot/ws/ethusdt@aggTrade", "emit", trade("ETHUSDT", "2203"));
  EXPECT_TRUE(sent.waitCount("CTPPRICE=S_BTCUSDT,43001;CM_BTCUSDT,43001;IM_BTCUSDT,43001", 1));
  EXPECT_TRUE(sent.waitCount("CTPPRICE=S_ETHUSDT,2203;CM_ETHUSDT,2203;IM_ETHUSDT,2203", 1));
  const std::string all = act("spot", "count");
  EXPECT_EQ(controlNumber(all, "connections"), 1) << all;
  EXPECT_EQ(controlNumber(all, "streams"), 2) << all;
  EXPECT_EQ(sent.count("CTP#WS_SPOT_PRICE_RE=XRPUSDT"), 1u);
  EXPECT_EQ(sent.count("CTP#WS_SPOT_PRICE_RE=BTCUSDT"), 0u);
  EXPECT_EQ(sent.count("CTP#WS_SPOT_PRICE_RE=ETHUSDT"), 0u);
  // The freed place takes a new stream again.
  qex::wsprice(*ctx, *state, "S_LTCUSDT");
  ASSERT_TRUE(waitCarried("/spot/ws/ltcusdt@aggTrade"));
  EXPECT_EQ(connections("spot"), 1);
}

// An opening whose address the exchange refuses (one of its names is not a stream) is tried
// again in halves: only the refused stream fails, the others open.
TEST_F(SharedStreams, ARefusedOpeningIsHalvedUntilTheRefusedStreamIsAlone) {
  state->perConnection = 8;
  act("/futures/market/ws/xrpusdt@aggTrade", "refuse");
  qex::wsprice(*ctx, *state, "F_BTCUSDT;F_XRPUSDT;F_ETHUSDT;F_LTCUSDT");
  EXPECT_TRUE(sent.waitCount("CTP#WS_FUTURE_PRICE_RE=XRPUSDT", 1, kSettle));
  for (const char* s : {"btcusdt", "ethusdt", "ltcusdt"}) {
    ASSERT_TRUE(waitCarried(std::string("/futures/market/ws/") + s + "@aggTrade")) << s;
  }
  act("/futures/market/ws/ltcusdt@aggTrade", "emit", trade("LTCUSDT", "71"));
  EXPECT_TRUE(sent.waitCount("CTPPRICE=F_LTCUSDT,71", 1, kSettle));
  EXPECT_EQ(sent.countPrefix("CTP#WS_"), 1u);
}

// A SUBSCRIBE left unanswered, or answered with another id, places its streams once more, on a
// new connection; they then deliver, and nothing fails.
TEST_F(SharedStreams, ASubscribeWithoutItsAnswerPlacesItsStreamsOnceMore) {
  for (const char* mark : {"unanswered", "wrong_id"}) {
    SCOPED_TRACE(mark);
    sim->reset();
    sent.clear();
    state = std::make_shared<streams::StreamState>();
    state->perConnection = 4;
    streams::setAnswerLimit(*state, 300ms);
    act("/spot/ws/ethusdt@aggTrade", mark);
    qex::wsprice(*ctx, *state, "S_BTCUSDT");
    ASSERT_TRUE(waitCarried("/spot/ws/btcusdt@aggTrade"));
    qex::wsprice(*ctx, *state, "S_ETHUSDT;S_LTCUSDT");
    // The new connection carries both in its address.
    ASSERT_TRUE(waitUntil([&] { return connections("spot") == 2; }, kSettle, kPoll));
    ASSERT_TRUE(waitUntil([&] { return state->hub(qex::Family::Spot).connections() == 2; }, kSettle,
                          kPoll));
    act("/spot/ws/ltcusdt@aggTrade", "emit", trade("LTCUSDT", "72"));
    EXPECT_TRUE(sent.waitCount("CTPPRICE=S_LTCUSDT,72;CM_LTCUSDT,72;IM_LTCUSDT,72", 1));
    EXPECT_EQ(sent.countPrefix("CTP#WS_"), 0u);
    act("spot", "close");
    EXPECT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 0; }, kSettle, kPoll));
  }
}

// A message that names one of the connection's streams but cannot be read goes to that
// stream's error handling alone; reading goes on.
TEST_F(SharedStreams, AnUnreadableEventGoesToItsStreamAlone) {
  state->perConnection = 3;
  qex::wsprice(*ctx, *state, "S_BTCUSDT;S_ETHUSDT");
  ASSERT_TRUE(waitCarried("/spot/ws/btcusdt@aggTrade"));
  act("/spot/ws/btcusdt@aggTrade", "malformed");
  EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_PRICE_RE=BTCUSDT", 1, kSettle));
  act("/spot/ws/btcusdt@aggTrade", "emit", trade("BTCUSDT", "43002"));
  act("/spot/ws/ethusdt@aggTrade", "emit", trade("ETHUSDT", "2201"));
  EXPECT_TRUE(sent.waitCount("CTPPRICE=S_BTCUSDT,43002;CM_BTCUSDT,43002;IM_BTCUSDT,43002", 1));
  EXPECT_TRUE(sent.waitCount("CTPPRICE=S_ETHUSDT,2201;CM_ETHUSDT,2201;IM_ETHUSDT,2201", 1));
  EXPECT_EQ(sent.count("CTP#WS_SPOT_PRICE_RE=ETHUSDT"), 0u);
}

// With a connection per stream (per_connection=1) the exchange's disconnection notice ends
// the connection at once: each subscription hears once, so that the terminal subscribes
// again. A shared connection is renewed instead (ServerShutdownRenewsTheConnectionUnseen).
TEST_F(SharedStreams, ServerShutdownEndsAConnectionOfItsOwnAtOnce) {
  state->perConnection = 1;
  qex::wsprice(*ctx, *state, "S_BTCUSDT;S_ETHUSDT");
  ASSERT_TRUE(waitCarried("/spot/ws/btcusdt@aggTrade"));
  ASSERT_TRUE(waitCarried("/spot/ws/ethusdt@aggTrade"));
  act("/spot/ws/btcusdt@aggTrade", "shutdown");
  act("/spot/ws/ethusdt@aggTrade", "shutdown");
  EXPECT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 0; }, kSettle, kPoll));
  EXPECT_EQ(sent.count("CTP#WS_SPOT_PRICE_RE=BTCUSDT"), 1u);
  EXPECT_EQ(sent.count("CTP#WS_SPOT_PRICE_RE=ETHUSDT"), 1u);
  EXPECT_EQ(state->hub(qex::Family::Spot).renewals(), 0);
}

// A kline flood's event: kline number n opens at n seconds, closes 999 ms later, closes at
// the price n.
constexpr const char* kKlineFlood =
    R"({"e":"kline","E":1,"s":"BTCUSDT","k":{"t":{n}000,"T":{n}999,"s":"BTCUSDT","i":"1s",)"
    R"("o":"1","c":"{n}","h":"2","l":"0.5","v":"1","n":1,"x":true}})";

// Renewals: subscriptions on shared connections while numbered events flow, each trade priced
// and each closed kline closing at its number.
class Renewals : public SharedStreams {
 protected:
  void flood(const std::string& path, int count, const std::string& data = "") {
    std::string body =
        R"({"path":")" + path + R"(","action":"flood","rate":20,"count":)" + std::to_string(count);
    if (!data.empty()) body += ",\"data\":" + jsonText(data);
    sim->control("POST", "/_sim/stream", body + "}");
  }
  // What the simulator sent of the market's stream: its count and last number.
  long sentOf(const std::string& key) {
    const std::string all = act(key.substr(0, key.find('/')), "sent");
    const auto at = all.find("\"" + key + "\":");
    return at == std::string::npos ? -1 : controlNumber(all.substr(at), "sent");
  }
  // How often the terminal got the spot price `n` of the symbol.
  size_t prices(const std::string& symbol, int n) {
    const std::string p = std::to_string(n);
    return sent.count("CTPPRICE=S_" + symbol + "," + p + ";CM_" + symbol + "," + p + ";IM_" +
                      symbol + "," + p);
  }
  // How often the terminal got the spot kline that closed at `n` (its S_ message).
  size_t klines(const std::string& symbol, int n) {
    const std::string p = std::to_string(n);
    size_t k = 0;
    for (const std::string& m : sent.all()) {
      if (m.rfind("CTP#KLINE=;S_" + symbol + ",0,", 0) == 0 && m.size() > p.size() + 3 &&
          m.compare(m.size() - p.size() - 3, p.size() + 3, "," + p + ",1") == 0)
        ++k;
    }
    return k;
  }
};

// The exchange's notice on a connection of 20 subscriptions (a symbol twice, a kline in two
// commands) while events flow: a replacement takes the streams over and the terminal sees
// no error, and each subscription every closed kline the simulator sent exactly once and every
// trade at most once, those it missed counted as replaced (the newest always comes).
TEST_F(Renewals, ServerShutdownRenewsTheConnectionUnseen) {
  std::string symbols;
  std::vector<std::string> names;
  for (int i = 1; i <= 16; ++i) names.push_back("R" + std::to_string(i) + "USDT");
  for (const std::string& n : names) symbols += "S_" + n + ";";
  qex::wsprice(*ctx, *state, symbols);
  qex::wsprice(*ctx, *state, "F_BTCUSDT;F_BTCUSDT");
  qex::wsklines(*ctx, *state, "S_BTCUSDT.1s");
  qex::wsklines(*ctx, *state, "S_BTCUSDT.1s");
  ASSERT_TRUE(waitUntil([&] { return controlNumber(act("spot", "count"), "streams") == 17; },
                        kSettle, kPoll));
  ASSERT_TRUE(waitCarried("/futures/market/ws/btcusdt@aggTrade"));
  // Both kline subscriptions deliver once a kline reaches both.
  act("/spot/ws/btcusdt@kline_1s", "emit",
      R"({"e":"kline","E":1,"s":"BTCUSDT","k":{"t":0,"T":999,"s":"BTCUSDT","i":"1s","o":"1",)"
      R"("c":"0","h":"2","l":"0.5","v":"1","n":1,"x":true}})");
  ASSERT_TRUE(waitUntil([&] { return klines("BTCUSDT", 0) == 2; }, kSettle, kPoll));
  EXPECT_EQ(connections("spot"), 1);

  constexpr int kCount = 200;  // 10 s at 20 a second
  for (const std::string& n : names) flood("/spot/ws/" + qex::lowerAscii(n) + "@aggTrade", kCount);
  flood("/spot/ws/btcusdt@kline_1s", kCount, kKlineFlood);
  flood("/futures/market/ws/btcusdt@aggTrade", kCount);
  const auto futures = [&](int n) { return sent.count("CTPPRICE=F_BTCUSDT," + std::to_string(n)); };
  ASSERT_TRUE(
      waitUntil([&] { return prices("R1USDT", 10) == 1 && futures(10) == 2; }, kSettle, kPoll));
  act("spot", "shutdown");
  act("futures", "shutdown");
  streams::StreamHub& spot = state->hub(qex::Family::Spot);
  streams::StreamHub& usdm = state->hub(qex::Family::Futures);
  EXPECT_TRUE(
      waitUntil([&] { return spot.renewals() == 1 && usdm.renewals() == 1; }, kSettle, kPoll));
  // The old connections close once the feeds have met.
  EXPECT_TRUE(waitUntil(
      [&] {
        return connections("spot") == 1 && spot.connections() == 1 && connections("futures") == 1 &&
               usdm.connections() == 1;
      },
      kSettle, kPoll));
  ASSERT_TRUE(waitUntil(
      [&] {
        return sentOf("spot/btcusdt@kline_1s") == kCount && prices("R16USDT", kCount) == 1 &&
               klines("BTCUSDT", kCount) == 2 && futures(kCount) == 2;
      },
      2 * kSettle, kPoll));
  // Every closed kline reaches each subscription once. A price reaches it at most once: one
  // still waiting while the terminal was behind is replaced by the next and counted (the
  // newest always comes), so what came and what was replaced add up to what was sent.
  size_t spotPrices = 0;
  for (const std::string& n : names) {
    EXPECT_EQ(sentOf("spot/" + qex::lowerAscii(n) + "@aggTrade"), kCount) << n;
    for (int k = 1; k <= kCount; ++k) {
      ASSERT_LE(prices(n, k), 1u) << n << " " << k;
      spotPrices += prices(n, k);
    }
  }
  EXPECT_EQ(spotPrices + spot.delivery().dropped(), names.size() * kCount);
  EXPECT_EQ(sentOf("futures/btcusdt@aggTrade"), kCount);
  size_t futuresPrices = 0;
  for (int k = 1; k <= kCount; ++k) {
    ASSERT_EQ(klines("BTCUSDT", k), 2u) << k;
    ASSERT_LE(futures(k), 2u) << k;
    futuresPrices += futures(k);
  }
  EXPECT_EQ(futuresPrices + usdm.delivery().dropped(), 2u * kCount);
  EXPECT_EQ(sent.countPrefix("CTP#WS_"), 0u);
}

// Renewal by age, the age set to seconds: the streams go on unseen across it.
TEST_F(Renewals, AConnectionIsRenewedAtItsAge) {
  state->maxConnectionAgeMs = 2000;
  qex::wsprice(*ctx, *state, "S_BTCUSDT;S_ETHUSDT");
  ASSERT_TRUE(waitCarried("/spot/ws/btcusdt@aggTrade"));
  ASSERT_TRUE(waitCarried("/spot/ws/ethusdt@aggTrade"));
  constexpr int kCount = 100;
  flood("/spot/ws/btcusdt@aggTrade", kCount);
  flood("/spot/ws/ethusdt@aggTrade", kCount);
  EXPECT_TRUE(
      waitUntil([&] { return state->hub(qex::Family::Spot).renewals() >= 1; }, kSettle, kPoll));
  ASSERT_TRUE(
      waitUntil([&] { return prices("BTCUSDT", kCount) == 1 && prices("ETHUSDT", kCount) == 1; },
                2 * kSettle, kPoll));
  // Each price at most once; those replaced while the terminal was behind are counted.
  size_t got = 0;
  for (const char* symbol : {"BTCUSDT", "ETHUSDT"}) {
    for (int k = 1; k <= kCount; ++k) {
      ASSERT_LE(prices(symbol, k), 1u) << symbol << " " << k;
      got += prices(symbol, k);
    }
  }
  EXPECT_EQ(got + state->hub(qex::Family::Spot).delivery().dropped(), 2u * kCount);
  EXPECT_EQ(sent.countPrefix("CTP#WS_"), 0u);
}

// A replacement the exchange refuses: each subscription hears once, when its old connection
// ends, whether that comes after the refusal or before the replacement's answer.
TEST_F(Renewals, ARefusedReplacementGivesEachSubscriptionOneErrorMessage) {
  for (bool endFirst : {false, true}) {
    SCOPED_TRACE(endFirst ? "the old connection ends first" : "the refusal comes first");
    sim->reset();
    sent.clear();
    const int before = state->hub(qex::Family::Spot).renewals();
    qex::wsprice(*ctx, *state, "S_BTCUSDT;S_ETHUSDT");
    ASSERT_TRUE(waitCarried("/spot/ws/btcusdt@aggTrade"));
    act("/spot/ws/ethusdt@aggTrade", "refuse");
    sim->control("POST", "/_sim/stream",
                 std::string(R"({"market":"spot","action":"shutdown","close":)") +
                     (endFirst ? "true}" : "false}"));
    ASSERT_TRUE(waitUntil([&] { return state->hub(qex::Family::Spot).renewals() == before + 1; },
                          kSettle, kPoll));
    if (!endFirst) {
      ASSERT_TRUE(waitUntil([&] { return state->hub(qex::Family::Spot).connections() == 1; },
                            kSettle, kPoll));
      act("spot", "close");
    }
    EXPECT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 0; }, kSettle, kPoll));
    EXPECT_EQ(sent.count("CTP#WS_SPOT_PRICE_RE=BTCUSDT"), 1u);
    EXPECT_EQ(sent.count("CTP#WS_SPOT_PRICE_RE=ETHUSDT"), 1u);
  }
}

// A kline subscription whose connection ended before its replacement took over: the next
// closed kline follows the last one forwarded, or the subscription ends with its error
// message (the terminal asks again and fetches the history).
TEST_F(Renewals, AKlineMissedAcrossARenewalEndsItsSubscription) {
  const struct {
    int next;  // the open second of the first closed kline on the replacement
    bool gap;
  } cases[] = {{2, false}, {3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("next kline " + std::to_string(c.next));
    sim->reset();
    sent.clear();
    const int before = state->hub(qex::Family::Spot).renewals();
    qex::wsklines(*ctx, *state, "S_BTCUSDT.1s");
    ASSERT_TRUE(waitCarried("/spot/ws/btcusdt@kline_1s"));
    const auto kline = [](int n) {
      std::string k = kKlineFlood;
      for (auto at = k.find("{n}"); at != std::string::npos; at = k.find("{n}"))
        k.replace(at, 3, std::to_string(n));
      return k;
    };
    act("/spot/ws/btcusdt@kline_1s", "emit", kline(1));
    ASSERT_TRUE(waitUntil([&] { return klines("BTCUSDT", 1) == 1; }, kSettle, kPoll));
    sim->control("POST", "/_sim/stream", R"({"market":"spot","action":"shutdown","close":true})");
    ASSERT_TRUE(waitUntil(
        [&] {
          return state->hub(qex::Family::Spot).renewals() == before + 1 &&
                 state->hub(qex::Family::Spot).connections() == 1 &&
                 connections("/spot/ws/btcusdt@kline_1s") == 1;
        },
        kSettle, kPoll));
    act("/spot/ws/btcusdt@kline_1s", "emit", kline(c.next));
    if (c.gap) {
      EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_KLINE_RE=BTCUSDT", 1, kSettle));
      EXPECT_EQ(klines("BTCUSDT", c.next), 0u);
    } else {
      EXPECT_TRUE(waitUntil([&] { return klines("BTCUSDT", c.next) == 1; }, kSettle, kPoll));
      EXPECT_EQ(sent.countPrefix("CTP#WS_"), 0u);
    }
    act("spot", "close");
    EXPECT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 0; }, kSettle, kPoll));
  }
}

// Streams added to an open connection go in SUBSCRIBE messages that stay within the
// exchange's message size and, paced, within its 5 messages a second on spot (the simulator
// closes a connection beyond that); commands close together share messages.
TEST_F(SharedStreams, SubscribeMessagesArePacedAndMerged) {
  state->perConnection = 1024;
  qex::wsprice(*ctx, *state, "S_BTCUSDT");
  ASSERT_TRUE(waitCarried("/spot/ws/btcusdt@aggTrade"));
  // 900 streams of about 20 bytes each need several messages of at most 3,000 bytes.
  std::string many;
  for (int i = 0; i < 900; ++i) many += "S_T" + std::to_string(i) + "USDT;";
  qex::wsprice(*ctx, *state, many);
  for (int i = 0; i < 20; ++i) qex::wsprice(*ctx, *state, "S_U" + std::to_string(i) + "USDT");
  EXPECT_TRUE(waitUntil([&] { return controlNumber(act("spot", "count"), "streams") == 921; },
                        kSettle, kPoll));
  const std::string all = act("spot", "count");
  EXPECT_EQ(controlNumber(all, "connections"), 1) << all;
  EXPECT_GE(controlNumber(all, "client_messages"), 6) << all;
  EXPECT_LT(controlNumber(all, "client_messages"), 21) << all;
  act("/spot/ws/u19usdt@aggTrade", "emit", trade("U19USDT", "1.5"));
  EXPECT_TRUE(sent.waitCount("CTPPRICE=S_U19USDT,1.5;CM_U19USDT,1.5;IM_U19USDT,1.5", 1));
  EXPECT_EQ(sent.countPrefix("CTP#WS_"), 0u);
}

// Subscriptions asked for together open together: one opening address per connection.
TEST_F(SharedStreams, SubscriptionsAskedForTogetherOpenOnFewConnections) {
  state->perConnection = 3;
  qex::wsprice(*ctx, *state, "D_BTCUSD_PERP;D_ETHUSD_PERP;D_LTCUSD_PERP;D_XRPUSD_PERP");
  ASSERT_TRUE(waitCarried("/delivery/ws/xrpusd_perp@aggTrade"));
  ASSERT_TRUE(waitCarried("/delivery/ws/btcusd_perp@aggTrade"));
  const std::string all = act("delivery", "count");
  EXPECT_EQ(controlNumber(all, "connections"), 2) << all;
  EXPECT_EQ(controlNumber(all, "client_messages"), 0) << all;
  EXPECT_EQ(state->hub(qex::Family::Delivery).connections(), 2);
}

}  // namespace
