// Sends from many threads at once: many streams forwarding into one terminal window, and
// plain senders, each keeping its own order. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "bridge/core/context.h"
#include "bridge/core/terminal_port.h"
#include "bridge/streams/price_streams.h"
#include "bridge/streams/stream_connection.h"
#include "bridge/streams/stream_hub.h"
#include "bridge/streams/stream_tasks.h"
#include "desktop/desktop.h"
#include "tests/support/scoped_desktop.h"
#include "tests/support/stream_forms.h"
#include "tests/support/terminal_standin.h"
#include "tests/support/wait.h"
#include "tests/support/ws_test_server.h"

namespace {

using namespace std::chrono_literals;

class ManySenders : public ::testing::Test {
 protected:
  void SetUp() override {
    desk_ = desktop::openDesktop();
    port_ = std::make_shared<qex::WindowTerminalPort>(*desk_);
    ctx->terminal = port_;
  }
  void TearDown() override { port_->detach(); }

  ScopedDesktop scope_;
  TerminalStandin terminal_;
  std::unique_ptr<desktop::Desktop> desk_;
  std::shared_ptr<qex::WindowTerminalPort> port_;
  std::shared_ptr<qex::Context> ctx = std::make_shared<qex::Context>();
  std::shared_ptr<qex::streams::StreamState> state = std::make_shared<qex::streams::StreamState>();
};

TEST_F(ManySenders, EveryThreadsMessagesArriveWholeAndInOrder) {
  constexpr int kThreads = 8, kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        ctx->sendmsg2qexo("T" + std::to_string(t) + "," + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(terminal_.waitFor(
      [](const std::vector<std::string>& all) { return all.size() >= kThreads * kEach; }, 30s));
  std::map<int, int> next;
  for (const auto& m : terminal_.messages()) {
    const int t = std::stoi(m.substr(1, m.find(',') - 1));
    const int i = std::stoi(m.substr(m.find(',') + 1));
    EXPECT_EQ(i, next[t]++) << m;
  }
  EXPECT_EQ(terminal_.messages().size(), static_cast<size_t>(kThreads * kEach));
}

// The streams' senders, at both connection forms (stream_forms.h).
class ManySendersOfStreams : public ManySenders, public ::testing::WithParamInterface<int> {};

INSTANTIATE_TEST_SUITE_P(Forms, ManySendersOfStreams, testsupport::kStreamForms,
                         testsupport::streamFormName);

TEST_P(ManySendersOfStreams, ManyStreamsForwardIntoOneWindow) {
  WsTestServer server;
  state->perConnection = GetParam();
  ctx->endpoints.spotStream = server.base("/spot");
  ctx->endpoints.futuresStream = server.base("/futures");
  constexpr int kSymbols = 24, kTrades = 30;
  std::string list;
  std::vector<std::pair<std::string, std::string>> streams;  // path, message prefix
  for (int s = 0; s < kSymbols; ++s) {
    const std::string sym = "SYM" + std::to_string(s) + "USDT";
    const bool spot = s % 2 == 0;
    list += (spot ? "S_" : "F_") + sym + ";";
    std::string lower = sym;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    streams.emplace_back((spot ? "/spot/ws/" : "/futures/ws/") + lower + "@aggTrade",
                         (spot ? "CTPPRICE=S_" : "CTPPRICE=F_") + sym + ",");
  }
  qex::wsprice(*ctx, *state, list);
  for (const auto& [path, prefix] : streams) ASSERT_TRUE(server.waitOpen(path, 1, 20s)) << path;
  for (int i = 0; i < kTrades; ++i) {
    for (const auto& [path, prefix] : streams) {
      server.sendText(path, R"({"e":"aggTrade","E":1,"s":"X","a":1,"p":")" + std::to_string(i) +
                                R"(","q":"1","f":1,"l":1,"T":1,"m":false,"M":true})");
    }
  }
  // A price still waiting for the window when a newer one comes is replaced by it: every
  // stream ends on its newest price, and each trade was either forwarded or counted as
  // replaced.
  const auto lastOf = [&](const std::string& prefix) {
    return prefix + std::to_string(kTrades - 1);
  };
  ASSERT_TRUE(terminal_.waitFor(
      [&](const std::vector<std::string>& all) {
        for (const auto& stream : streams) {
          const std::string last = lastOf(stream.second);
          if (std::none_of(all.begin(), all.end(),
                           [&](const std::string& m) { return m.rfind(last, 0) == 0; })) {
            return false;
          }
        }
        return true;
      },
      60s));
  // Each stream's prices in the order they were sent.
  const auto all = terminal_.messages();
  size_t forwarded = 0;
  for (const auto& [path, prefix] : streams) {
    int previous = -1;
    for (const auto& m : all) {
      if (m.rfind(prefix, 0) != 0) continue;
      const int price = std::stoi(m.substr(prefix.size()));
      EXPECT_GT(price, previous) << m;
      previous = price;
      ++forwarded;
    }
    EXPECT_EQ(previous, kTrades - 1) << prefix;
  }
  const uint64_t replaced = state->hub(qex::Family::Spot).delivery().dropped() +
                            state->hub(qex::Family::Futures).delivery().dropped();
  EXPECT_EQ(forwarded + replaced, static_cast<size_t>(kSymbols * kTrades));
  EXPECT_EQ(std::count_if(all.begin(), all.end(),
                          [](const std::string& m) { return m.rfind("CTP#WS_", 0) == 0; }),
            0);
  server.shutdown();
  testsupport::waitUntil([&] { return qex::streams::runningTasks(*state) == 0; }, 10s, 50ms);
  EXPECT_EQ(qex::streams::runningTasks(*state), 0);
}

}  // namespace
