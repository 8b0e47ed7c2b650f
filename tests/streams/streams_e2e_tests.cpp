// Price and kline streams against the exchange simulator, over TLS on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/streams/kline_streams.h"
#include "bridge/streams/price_streams.h"
#include "bridge/streams/stream_connection.h"
#include "bridge/streams/stream_tasks.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/send_capture.h"
#include "tests/support/sim_streams.h"
#include "tests/support/stream_events.h"
#include "tests/support/stream_forms.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
namespace streams = qex::streams;

namespace {

using testsupport::kline;
using testsupport::trade;
using testsupport::waitUntil;
constexpr auto kSettle = 15s;  // how long a stream may take to open, end or deliver
constexpr auto kPoll = 10ms;

// Streams against the suite's simulator.
class SimulatorStreams : public SimulatorSuite<> {
 protected:
  void SetUp() override {
    sim->reset();
    useSimulatorStreams(ctx->endpoints, *sim);
    ctx->timezone_offset = 0;
  }
  void TearDown() override {
    // Ends what the test left open, so that no stream outlives it.
    for (const auto& path : opened_) stream(path, "close");
    EXPECT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 0; }, kSettle, kPoll));
  }

  // Acts on the open connections of a stream; the number acted on.
  int stream(const std::string& path, const std::string& action, const std::string& data = "") {
    return sim->streamAction(path, action, data);
  }
  // Waits until that many connections of the stream are open. Counted, not pinged: each
  // ping is answered with a pong, which counts against the connection's messages a second.
  bool waitOpen(const std::string& path, int count) {
    opened_.push_back(path);
    return waitUntil([&] { return stream(path, "count") >= count; }, kSettle, kPoll);
  }

  std::shared_ptr<qex::Context> ctx = std::make_shared<qex::Context>();
  std::shared_ptr<qex::streams::StreamState> state = std::make_shared<qex::streams::StreamState>();
  SendCapture sent{*ctx};
  std::vector<std::string> opened_;
};

// Runs at both connection forms (stream_forms.h).
class StreamsE2E : public SimulatorStreams, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    SimulatorStreams::SetUp();
    state->perConnection = GetParam();
  }
  bool shared() const { return GetParam() > 1; }
};

INSTANTIATE_TEST_SUITE_P(Forms, StreamsE2E, testsupport::kStreamForms, testsupport::streamFormName);

TEST_P(StreamsE2E, SpotTagsOfOneCommandShareOneStream) {
  qex::wsprice(*ctx, *state, "S_BTCUSDT;CM_BTCUSDT;IM_BTCUSDT");
  const std::string path = "/spot/ws/btcusdt@aggTrade";
  ASSERT_TRUE(waitOpen(path, 1));
  EXPECT_EQ(stream(path, "emit", trade("BTCUSDT", "43250.01000000")), 1);
  EXPECT_TRUE(sent.waitCount(
      "CTPPRICE=S_BTCUSDT,43250.01000000;CM_BTCUSDT,43250.01000000;IM_BTCUSDT,43250.01000000", 1));
  EXPECT_EQ(sent.all().size(), 1u);
}

// Each element is a subscription of its own; on shared connections the two share the stream.
TEST_P(StreamsE2E, RepeatedFuturesElementAndLowerCaseSymbol) {
  qex::wsprice(*ctx, *state, "F_ETHUSDT;F_ETHUSDT;S_ethusdt;D_BTCUSD_PERP");
  ASSERT_TRUE(waitOpen("/futures/market/ws/ethusdt@aggTrade", shared() ? 1 : 2));
  ASSERT_TRUE(waitOpen("/spot/ws/ethusdt@aggTrade", 1));
  ASSERT_TRUE(waitOpen("/delivery/ws/btcusd_perp@aggTrade", 1));
  stream("/futures/market/ws/ethusdt@aggTrade", "emit", trade("ETHUSDT", "2201.37"));
  stream("/spot/ws/ethusdt@aggTrade", "emit", trade("ETHUSDT", "2200.10"));
  stream("/delivery/ws/btcusd_perp@aggTrade", "emit", trade("BTCUSD_PERP", "43001.1"));
  EXPECT_TRUE(sent.waitCount("CTPPRICE=F_ETHUSDT,2201.37", 2));
  EXPECT_TRUE(
      sent.waitCount("CTPPRICE=S_ethusdt,2200.10;CM_ethusdt,2200.10;IM_ethusdt,2200.10", 1));
  EXPECT_TRUE(sent.waitCount("CTPPRICE=D_BTCUSD_PERP,43001.1", 1));
}

TEST_P(StreamsE2E, OnlyFinalKlinesReachTheTerminal) {
  ctx->timezone_offset = 28800;
  qex::wsklines(*ctx, *state, "S_BTCUSDT.1m;CM_BTCUSDT.1m;IM_BTCUSDT.1m;F_ETHUSDT.8h");
  const std::string path = "/spot/ws/btcusdt@kline_1m";
  ASSERT_TRUE(waitOpen(path, 1));
  ASSERT_TRUE(waitOpen("/futures/market/ws/ethusdt@kline_8h", 1));
  for (int i = 0; i < 3; ++i) stream(path, "emit", kline(1700000039999, false));
  stream(path, "emit", kline(1700000039999, true));
  stream("/futures/market/ws/ethusdt@kline_8h", "emit", kline(1700000039999, true));
  const std::string rest = ",1700028840,100.10,102.00,99.50,101.30,12.5";
  ASSERT_TRUE(sent.waitCount("CTP#KLINE=;IM_BTCUSDT,1" + rest, 1));
  ASSERT_TRUE(sent.waitCount("CTP#KLINE=;F_ETHUSDT,0" + rest, 1));
  std::vector<std::string> spot;
  for (auto& m : sent.all()) {
    if (m.find("BTCUSDT") != std::string::npos) spot.push_back(m);
  }
  EXPECT_EQ(spot, (std::vector<std::string>{"CTP#KLINE=;S_BTCUSDT,1" + rest,
                                            "CTP#KLINE=;CM_BTCUSDT,1" + rest,
                                            "CTP#KLINE=;IM_BTCUSDT,1" + rest}));
  EXPECT_EQ(sent.all().size(), 4u);
}

TEST_P(StreamsE2E, ClosedMalformedAndOversizeStreams) {
  qex::wsprice(*ctx, *state, "F_BTCUSDT;S_BNBUSDT;D_ETHUSD_PERP");
  ASSERT_TRUE(waitOpen("/futures/market/ws/btcusdt@aggTrade", 1));
  ASSERT_TRUE(waitOpen("/spot/ws/bnbusdt@aggTrade", 1));
  ASSERT_TRUE(waitOpen("/delivery/ws/ethusd_perp@aggTrade", 1));
  stream("/futures/market/ws/btcusdt@aggTrade", "close");
  // A shared connection's unreadable message names no stream: the stream's own event is one
  // that cannot be read as a trade.
  if (shared()) {
    stream("/spot/ws/bnbusdt@aggTrade", "emit", R"({"e":"aggTrade","p":1.5})");
  } else {
    stream("/spot/ws/bnbusdt@aggTrade", "malformed");
  }
  stream("/spot/ws/bnbusdt@aggTrade", "emit", trade("BNBUSDT", "301.5"));
  stream("/delivery/ws/ethusd_perp@aggTrade", "oversize");
  EXPECT_TRUE(sent.waitCount("CTP#WS_FUTURE_PRICE_RE=BTCUSDT", 1));
  EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_PRICE_RE=BNBUSDT", 1));
  EXPECT_TRUE(sent.waitCount("CTPPRICE=S_BNBUSDT,301.5;CM_BNBUSDT,301.5;IM_BNBUSDT,301.5", 1));
  EXPECT_TRUE(sent.waitCount("CTP#WS_DELEVERY_PRICE_RE=ETHUSD_PERP", 1));
  // The closed and the oversize stream have ended; the malformed one reads on.
  EXPECT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 1; }, kSettle, kPoll));
  EXPECT_EQ(stream("/futures/market/ws/btcusdt@aggTrade", "ping", "x"), 0);
  EXPECT_EQ(stream("/delivery/ws/ethusd_perp@aggTrade", "ping", "x"), 0);
  EXPECT_EQ(stream("/spot/ws/bnbusdt@aggTrade", "ping", "x"), 1);
  for (const char* key : {"CTP#WS_FUTURE_PRICE_RE=BTCUSDT", "CTP#WS_SPOT_PRICE_RE=BNBUSDT",
                          "CTP#WS_DELEVERY_PRICE_RE=ETHUSD_PERP"}) {
    EXPECT_EQ(sent.count(key), 1u) << key;
  }
}

TEST_P(StreamsE2E, RefusedStreamIsReportedOnce) {
  stream("/spot/ws/tinyusdt@aggTrade", "refuse");
  stream("/futures/market/ws/btcusdt@kline_1h", "refuse");
  qex::wsprice(*ctx, *state, "CM_TINYUSDT");
  qex::wsklines(*ctx, *state, "F_BTCUSDT.1h");
  EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_PRICE_RE=TINYUSDT", 1));
  EXPECT_TRUE(sent.waitCount("CTP#WS_FUTUERE_KLINE_RE=BTCUSDT", 1));
  EXPECT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 0; }, kSettle, kPoll));
  EXPECT_EQ(sent.all().size(), 2u);
}

TEST_P(StreamsE2E, UntrustedCertificateFailsTheOpening) {
  ctx->endpoints.caFile.clear();  // the simulator's own authority is not in the system store
  qex::wsprice(*ctx, *state, "S_ETHUSDT");
  EXPECT_TRUE(sent.waitCount("CTP#WS_SPOT_PRICE_RE=ETHUSDT", 1));
}

TEST(StreamsE2EFeed, GeneratedFeedFlowsAndPingsKeepItOpen) {
  ExsimProcess sim(ExsimOptions{.streamRate = 20, .extraArgs = {"--ping-seconds", "1"}});
  std::shared_ptr<qex::Context> ctx = std::make_shared<qex::Context>();
  std::shared_ptr<qex::streams::StreamState> state = std::make_shared<qex::streams::StreamState>();
  SendCapture sent{*ctx};
  ctx->endpoints.spotStream = sim.streamBase() + "/spot";
  ctx->endpoints.caFile = sim.caFile();
  ctx->timezone_offset = 0;
  streams::setKeepAliveInterval(*state, 3s);
  qex::wsklines(*ctx, *state, "S_BTCUSDT.1s");
  qex::wsprice(*ctx, *state, "S_ETHUSDT");
  // Several keep-alive checks pass while the simulator pings every second.
  EXPECT_TRUE(waitUntil(
      [&] {
        return sent.countPrefix("CTP#KLINE=;IM_BTCUSDT,0,") >= 7 &&
               sent.countPrefix("CTPPRICE=S_ETHUSDT,") >= 100;
      },
      30s, kPoll));
  EXPECT_EQ(sent.countPrefix("CTP#WS_"), 0u);
  for (const auto& m : sent.all()) {
    if (m.rfind("CTPPRICE=", 0) == 0) {
      const std::string p = m.substr(m.find(',') + 1, m.find(';') - m.find(',') - 1);
      EXPECT_EQ(m, "CTPPRICE=S_ETHUSDT," + p + ";CM_ETHUSDT," + p + ";IM_ETHUSDT," + p);
    }
  }
  sim.control("POST", "/_sim/stream", R"({"path":"/spot/ws/btcusdt@kline_1s","action":"close"})");
  sim.control("POST", "/_sim/stream", R"({"path":"/spot/ws/ethusdt@aggTrade","action":"close"})");
  EXPECT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 0; }, kSettle, kPoll));
  streams::setKeepAliveInterval(*state, 600s);
}

}  // namespace

// --- the connection's own TLS -------------------------------------------------------------

// A connection opened straight at the simulator, outside the stream tasks.
class TlsConnection : public SimulatorStreams {
 protected:
  // The simulator's stream address with the given host name, which resolves to 127.0.0.1.
  qex::Result<std::unique_ptr<streams::StreamConnection>> open(const std::string& host,
                                                               const std::string& path) {
    const std::string base = sim->streamBase();  // wss://127.0.0.1:<port>
    const std::string port = base.substr(base.rfind(':') + 1);
    streams::OpenOptions options;
    options.caFile = sim->caFile();
    options.limit = 20s;
    options.resolve = [](const std::string&,
                         const std::string&) -> qex::Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    return streams::StreamConnection::open("wss://" + host + ":" + port + path, options);
  }
};

// The certificate must name the host the stream was opened for: the simulator's names
// 127.0.0.1 and localhost, not any other name that leads to the same address.
TEST_F(TlsConnection, TheCertificateMustNameTheHost) {
  struct Case {
    std::string host;
    bool opens;
  };
  for (const Case& c : {Case{"localhost", true}, Case{"127.0.0.1", true},
                        Case{"stream.example", false}, Case{"localhost.example", false}}) {
    auto conn = open(c.host, "/spot/ws/btcusdt@aggTrade");
    EXPECT_EQ(conn.ok(), c.opens) << c.host << ": " << (conn.ok() ? "" : conn.error());
    if (!conn.ok()) {
      EXPECT_EQ(conn.error().rfind("TLS handshake: ", 0), 0u) << conn.error();
    }
  }
}

// Messages of every size from one byte to several TLS records arrive whole and in order, with
// pings answered between them: the reads take records apart in pieces, the pongs are writes
// on the same connection. On futures, whose limit of 10 client messages a second is above
// the 7 pongs here.
TEST_F(TlsConnection, MessagesAcrossRecordsArriveWholeAndInOrder) {
  const std::string path = "/futures/market/ws/sizes@aggTrade";
  auto conn = open("localhost", path);
  ASSERT_TRUE(conn.ok()) << conn.error();
  std::mutex mutex;
  std::vector<std::string> got;
  std::string failure;
  std::thread reader([&] {
    (*conn)->run(
        [&](std::string_view message) {
          std::lock_guard<std::mutex> hold(mutex);
          got.emplace_back(message);
          return qex::Status{};
        },
        [&](const std::string& error) {
          std::lock_guard<std::mutex> hold(mutex);
          failure = error;
        });
  });
  ASSERT_TRUE(waitUntil([&] { return stream(path, "count") == 1; }, kSettle, kPoll));
  std::vector<std::string> sent;
  for (size_t size : {1u, 1500u, 16383u, 16384u, 16385u, 40000u, 300000u}) {
    std::string text(size, 'a');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    ASSERT_EQ(stream(path, "emit", text), 1);
    ASSERT_EQ(stream(path, "ping", "between"), 1);
    sent.push_back(text);
    ASSERT_TRUE(waitUntil(
        [&] {
          std::lock_guard<std::mutex> hold(mutex);
          return got.size() >= sent.size() || !failure.empty();
        },
        kSettle, kPoll))
        << "message " << sent.size();
  }
  EXPECT_TRUE(waitUntil(
      [&] {
        std::lock_guard<std::mutex> hold(mutex);
        return got.size() >= sent.size();
      },
      kSettle, kPoll));
  stream(path, "close");
  reader.join();
  ASSERT_EQ(got.size(), sent.size()) << failure;
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(got[i] == sent[i]) << "message " << i << " of " << sent[i].size() << " bytes";
  }
  EXPECT_EQ(failure.rfind("websocket closed by the exchange", 0), 0u) << failure;
}
