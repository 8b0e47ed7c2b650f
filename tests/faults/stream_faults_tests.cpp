// Stream faults: a dropped stream, malformed and oversize frames, a server that stops
// pinging. Each reports the stream's error to the terminal once and vexil serves on.
#include <sstream>

#include "bridge/core/context.h"
#include "bridge/core/terminal_port.h"
#include "bridge/streams/price_streams.h"
#include "bridge/streams/stream_connection.h"
#include "bridge/streams/stream_tasks.h"
#include "tests/faults/fault_fixture.h"
#include "tests/support/send_capture.h"

namespace faults {
namespace {

size_t countOf(const std::vector<std::string>& all, const std::string& text, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < all.size(); ++i) n += all[i] == text;
  return n;
}

TEST_F(VexilFaultTest, DroppedMalformedAndOversizeStreams) {
  startAll();
  const std::string spot = "/spot/ws/btcusdt@aggTrade";
  const std::string futures = "/futures/market/ws/ethusdt@aggTrade";
  const std::string delivery = "/delivery/ws/btcusd_perp@aggTrade";
  ASSERT_TRUE(terminal_->sendCommand("WSPRICE,S_BTCUSDT;F_ETHUSDT;D_BTCUSD_PERP"));
  ASSERT_TRUE(waitStreamOpen(spot));
  ASSERT_TRUE(waitStreamOpen(futures));
  ASSERT_TRUE(waitStreamOpen(delivery));

  // A frame that is not an event: reported, and the stream reads on.
  stream(spot, "malformed");
  ASSERT_TRUE(terminal_->waitForPrefix("CTP#WS_SPOT_PRICE_RE=BTCUSDT", 20s));
  stream(spot, "emit", trade("BTCUSDT", "43000.5"));
  EXPECT_TRUE(terminal_->waitForPrefix(
      "CTPPRICE=S_BTCUSDT,43000.5;CM_BTCUSDT,43000.5;IM_BTCUSDT,43000.5", 20s));

  // A frame over the size limit and a dropped connection end their streams, once each.
  stream(futures, "oversize");
  stream(delivery, "close");
  ASSERT_TRUE(terminal_->waitForPrefix("CTP#WS_FUTURE_PRICE_RE=ETHUSDT", 20s));
  ASSERT_TRUE(terminal_->waitForPrefix("CTP#WS_DELEVERY_PRICE_RE=BTCUSD_PERP", 20s));
  EXPECT_TRUE(waitUntil([&] { return stream(futures, "ping", "x") == 0; }, kSettle, kPoll));
  EXPECT_TRUE(waitUntil([&] { return stream(delivery, "ping", "x") == 0; }, kSettle, kPoll));
  std::this_thread::sleep_for(1s);
  const auto all = terminal_->messages();
  EXPECT_EQ(countOf(all, "CTP#WS_SPOT_PRICE_RE=BTCUSDT"), 1u);
  EXPECT_EQ(countOf(all, "CTP#WS_FUTURE_PRICE_RE=ETHUSDT"), 1u);
  EXPECT_EQ(countOf(all, "CTP#WS_DELEVERY_PRICE_RE=BTCUSD_PERP"), 1u);
  EXPECT_EQ(stream(spot, "ping", "x"), 1);
  expectStillServing();
}

// vexil keeps its 600-second keep-alive; the stream layer lets a test shorten it, so this
// case runs the stream operations in this process against the simulator.
TEST(StreamKeepAlive, ServerThatStopsPingingIsClosedAndReportedOnce) {
  ExsimProcess sim(ExsimOptions{.extraArgs = {"--ping-seconds", "1"}});
  auto ctx = std::make_shared<qex::Context>();
  auto state = std::make_shared<qex::streams::StreamState>();
  SendCapture sent(*ctx);
  auto count = [&](const std::string& text) { return sent.count(text); };
  ctx->endpoints.spotStream = sim.streamBase() + "/spot";
  ctx->endpoints.caFile = sim.caFile();
  qex::streams::setKeepAliveInterval(*state, std::chrono::seconds(3));
  qex::wsprice(*ctx, *state, "S_LTCUSDT");
  const std::string body = R"({"path":"/spot/ws/ltcusdt@aggTrade","action":"ping","data":"p"})";
  ASSERT_TRUE(waitUntil(
      [&] {
        return sim.control("POST", "/_sim/stream", body).find("\"connections\":1") !=
               std::string::npos;
      },
      kSettle, kPoll));
  // Pinged every second, the stream outlives several keep-alive checks.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_EQ(count("CTP#WS_SPOT_PRICE_RE=LTCUSDT"), 0u);
  sim.control("POST", "/_sim/stream",
              R"({"path":"/spot/ws/ltcusdt@aggTrade","action":"stop_pings"})");
  EXPECT_TRUE(waitUntil([&] { return count("CTP#WS_SPOT_PRICE_RE=LTCUSDT") == 1; }, 20s, kPoll));
  // Once no stream task runs, nothing is left that could report again.
  EXPECT_TRUE(waitUntil([&] { return qex::streams::runningTasks(*state) == 0; }, 20s, kPoll));
  EXPECT_EQ(count("CTP#WS_SPOT_PRICE_RE=LTCUSDT"), 1u);
}

}  // namespace
}  // namespace faults
