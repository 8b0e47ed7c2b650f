// The family's delivery of stream messages, alone, against a terminal port that the test
// holds shut: what waits for a busy terminal (the newest price, klines in order up to the
// limit, the end after everything), whose turn comes next, how many messages are in flight,
// and when the sending task ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/core/terminal_port.h"
#include "bridge/streams/stream_delivery.h"
#include "bridge/streams/stream_state.h"
#include "bridge/streams/stream_tasks.h"
#include "tests/support/slow_terminal.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
namespace streams = qex::streams;
using streams::Delivery;
using testsupport::waitUntil;

namespace {

streams::Subscription sub(const std::string& label, streams::Waiting waiting) {
  streams::Subscription s;
  s.label = label;
  s.waiting = waiting;
  return s;
}

streams::Outgoing text(const std::string& t) {
  return {{t}, {}};
}

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ctx->terminal = port; }
  void TearDown() override {
    port->open();
    EXPECT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 0; }, 10s, 5ms));
  }

  std::shared_ptr<qex::Context> ctx = std::make_shared<qex::Context>();
  std::shared_ptr<streams::StreamState> state = std::make_shared<streams::StreamState>();
  std::shared_ptr<SlowTerminal> port = std::make_shared<SlowTerminal>();
  Delivery delivery{qex::Family::Spot};
};

// What a subscription holds while the terminal takes nothing: its first message is in flight
// (held at the port), then each step is posted; the terminal, opened, gets `expect`.
TEST_F(DeliveryTest, WhatWaitsWhileTheTerminalIsBusy) {
  enum class Op { Event, Notice, Finish };
  struct Step {
    Op op;
    std::string text;
    Delivery::Posted posted = Delivery::Posted::Taken;
  };
  struct Case {
    const char* name;
    streams::Waiting waiting;
    std::vector<Step> steps;
    std::vector<std::string> expect;
    uint64_t dropped;
  };
  std::vector<Step> klines;
  std::vector<std::string> klinesSent{"k0"};
  for (size_t i = 1; i <= streams::kMaxWaiting; ++i) {
    klines.push_back({Op::Event, "k" + std::to_string(i)});
    klinesSent.push_back("k" + std::to_string(i));
  }
  klines.push_back({Op::Event, "k65", Delivery::Posted::Full});
  klines.push_back({Op::Finish, "end"});
  klinesSent.push_back("end");
  using P = Delivery::Posted;
  const std::vector<Case> cases{
      {"the newest price replaces the one waiting",
       streams::Waiting::NewestOnly,
       {{Op::Event, "p1"}, {Op::Event, "p2"}, {Op::Event, "p3"}},
       {"p0", "p3"},
       2},
      {"an error message keeps its place; a later price goes after it",
       streams::Waiting::NewestOnly,
       {{Op::Event, "p1"}, {Op::Notice, "error"}, {Op::Event, "p2"}, {Op::Event, "p3"}},
       {"p0", "error", "p3"},
       2},
      {"the end follows the waiting price, and nothing is taken after it",
       streams::Waiting::NewestOnly,
       {{Op::Event, "p1"}, {Op::Finish, "end"}, {Op::Event, "p2", P::Ended}, {Op::Finish, "x"}},
       {"p0", "p1", "end"},
       0},
      {"closed klines wait in order up to the limit; one more is refused",
       streams::Waiting::InOrder, klines, klinesSent, 0},
  };
  uint64_t droppedBefore = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t from = port->sent().size();
    port->shut();
    auto box = delivery.place(sub("S_BTCUSDT", c.waiting));
    ASSERT_EQ(delivery.postEvent(*ctx, *state, *box,
                                 text(c.waiting == streams::Waiting::InOrder ? "k0" : "p0")),
              P::Taken);
    ASSERT_TRUE(port->waitHeld());
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.text);
      switch (step.op) {
        case Op::Event:
          EXPECT_EQ(delivery.postEvent(*ctx, *state, *box, text(step.text)), step.posted);
          break;
        case Op::Notice:
          EXPECT_EQ(delivery.postNotice(*ctx, *state, *box, text(step.text)), step.posted);
          break;
        case Op::Finish:
          delivery.finish(*ctx, *state, *box, text(step.text));
          break;
      }
    }
    port->open();
    ASSERT_TRUE(port->waitSent(from + c.expect.size()));
    const auto all = port->sent();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end()),
              c.expect);
    EXPECT_EQ(delivery.dropped() - droppedBefore, c.dropped);
    droppedBefore = delivery.dropped();
    box.reset();
    EXPECT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 0; }, 10s, 5ms));
  }
}

// The subscriptions with something waiting take turns, one event each, the one served
// longest ago first: a quiet one goes next after the busy one's message in flight, however
// much the busy one has waiting; each keeps its own order.
TEST_F(DeliveryTest, SubscriptionsTakeTurns) {
  auto busy = delivery.place(sub("S_BUSY.1m", streams::Waiting::InOrder));
  auto quiet = delivery.place(sub("S_QUIET", streams::Waiting::NewestOnly));
  port->shut();
  delivery.postEvent(*ctx, *state, *busy, text("b0"));
  ASSERT_TRUE(port->waitHeld());
  for (int i = 1; i <= 10; ++i)
    delivery.postEvent(*ctx, *state, *busy, text("b" + std::to_string(i)));
  delivery.postEvent(*ctx, *state, *quiet, text("q"));
  port->open();
  ASSERT_TRUE(port->waitSent(12));
  const auto all = port->sent();
  const auto q = std::find(all.begin(), all.end(), "q") - all.begin();
  EXPECT_EQ(q, 1) << "next after b0, the one in flight";
  std::vector<std::string> busyOrder;
  for (const auto& t : all) {
    if (t != "q") busyOrder.push_back(t);
  }
  EXPECT_TRUE(std::is_sorted(busyOrder.begin(), busyOrder.end(), [](const auto& a, const auto& b) {
    return std::stoi(a.substr(1)) < std::stoi(b.substr(1));
  }));
  delivery.finish(*ctx, *state, *busy, text("end"));
  delivery.finish(*ctx, *state, *quiet, text("end"));
}

// However many threads post for however many subscriptions, one message of the family is in
// flight at a time; every price's newest reaches the terminal; the task ends when every
// subscription has ended or is given up.
TEST_F(DeliveryTest, OneMessageInFlightAndTheTaskEndsWithTheSubscriptions) {
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::shared_ptr<Delivery::Outbox>> boxes;
  for (int t = 0; t < kThreads; ++t) {
    boxes.push_back(delivery.place(sub("S_T" + std::to_string(t), streams::Waiting::NewestOnly)));
  }
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 1; i <= kEach; ++i) {
        delivery.postEvent(*ctx, *state, *boxes[t],
                           text("T" + std::to_string(t) + "," + std::to_string(i)));
      }
    });
  }
  for (auto& p : posters) p.join();
  for (int t = 0; t < kThreads; ++t) {
    const std::string newest = "T" + std::to_string(t) + "," + std::to_string(kEach);
    EXPECT_TRUE(waitUntil(
        [&] {
          const auto all = port->sent();
          return std::find(all.begin(), all.end(), newest) != all.end();
        },
        10s, 5ms))
        << newest;
  }
  EXPECT_EQ(port->mostInside(), 1);
  delivery.finish(*ctx, *state, *boxes[0], text("end"));
  boxes.clear();  // the others are given up without an end
  EXPECT_TRUE(waitUntil([&] { return streams::runningTasks(*state) == 0; }, 10s, 5ms));
}

}  // namespace
