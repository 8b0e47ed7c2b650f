// The stream connection budget with small numbers: attempts go through in the order they were
// asked for, none before the rolling window allows it, none lost; and the price and kline
// streams of a family share their family's budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "bridge/core/attempt_file.h"
#include "bridge/core/connect_budget.h"
#include "bridge/core/context.h"
#include "bridge/core/log.h"
#include "bridge/streams/kline_streams.h"
#include "bridge/streams/price_streams.h"
#include "bridge/streams/stream_tasks.h"
#include "tests/support/send_capture.h"
#include "tests/support/stream_forms.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/ws_test_server.h"

using namespace std::chrono_literals;
using qex::ConnectBudget;
using Clock = ConnectBudget::Clock;
using testsupport::waitUntil;

namespace {

// Ten tickets, three attempts per 300 ms: each task admits on its own thread, started in the
// reverse order of the line. Whatever the threads' timing, they are counted in line order, and
// none sooner than a window after the one three places before it.
TEST(ConnectBudget, AttemptsGoThroughInLineOrderAndNeverBeforeTheWindowAllows) {
  constexpr int kAttempts = 3, kTickets = 10;
  constexpr auto kWindow = 300ms;
  ConnectBudget budget(kAttempts, kWindow);
  std::vector<ConnectBudget::Ticket> tickets;
  for (int i = 0; i < kTickets; ++i) tickets.push_back(budget.join());
  for (int i = 0; i < kTickets; ++i) EXPECT_EQ(tickets[i].waits(), i >= kAttempts) << i;

  std::vector<Clock::time_point> counted(kTickets);
  std::vector<std::thread> threads;
  for (int i = kTickets - 1; i >= 0; --i) {
    threads.emplace_back([&, i] { counted[i] = budget.admit(tickets[i]); });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < kTickets; ++i) EXPECT_LE(counted[i - 1], counted[i]) << "out of order: " << i;
  for (int i = kAttempts; i < kTickets; ++i) {
    EXPECT_GE(counted[i] - counted[i - kAttempts], kWindow) << "early: " << i;
  }
}

// A ticket dropped before its turn leaves the line; tryAdmit says when to ask again without
// losing the ticket's place.
TEST(ConnectBudget, DroppedTicketsLeaveTheLineAndTryAdmitKeepsThePlace) {
  ConnectBudget budget(1, 10min);
  auto first = budget.join();
  auto second = budget.join();
  auto third = budget.join();
  EXPECT_EQ(budget.tryAdmit(second), Clock::time_point::max());  // first is ahead
  { auto dropped = std::move(first); }                           // leaves the line
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(budget.tryAdmit(second, now), std::nullopt);
  EXPECT_EQ(budget.tryAdmit(second, now), std::nullopt);  // already through, not counted again
  const auto again = budget.tryAdmit(third, now);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, now + 10min);
  EXPECT_EQ(budget.tryAdmit(third, now + 10min), std::nullopt);
}

// --- the attempts of an earlier run ------------------------------------------------------

using Wall = qex::AttemptFile::WallClock;

long long msOf(Wall::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// What the file yields for a family: attempts within the window before now, oldest first;
// lines in the future, too old, of another family or unreadable count for nothing.
TEST(AttemptFile, KeepsOnlyRecentAttemptsOfEachFamily) {
  const testsupport::TempDir dir("attempt-file");
  // The file keeps milliseconds.
  const Wall::time_point now = std::chrono::time_point_cast<std::chrono::milliseconds>(Wall::now());
  const auto line = [&](const char* family, std::chrono::seconds ago) {
    return std::string(family) + " " + std::to_string(msOf(now - ago)) + "\n";
  };
  const std::string path = dir.file("stream-attempts.txt");
  std::ofstream(path) << line("spot", 10s) << line("spot", 400s) << line("spot", -30s)
                      << line("futures", 20s) << "spot\n"
                      << "spot twelve\n"
                      << "options 5\n"
                      << line("spot", 299s) << "\r\n";
  const qex::AttemptFile file(path);
  EXPECT_EQ(file.recent(qex::Family::Spot, 5min, now),
            (qex::AttemptFile::Times{now - 299s, now - 10s}));
  EXPECT_EQ(file.recent(qex::Family::Futures, 5min, now), qex::AttemptFile::Times{now - 20s});
  EXPECT_TRUE(file.recent(qex::Family::Delivery, 5min, now).empty());

  // A file that cannot be read counts as none; one that cannot be written is left alone.
  const qex::AttemptFile missing(dir.file("none/stream-attempts.txt"));
  EXPECT_TRUE(missing.recent(qex::Family::Spot, 5min, now).empty());
  qex::AttemptFile unwritable(dir.file("none/stream-attempts.txt"));
  EXPECT_FALSE(unwritable.admit(qex::Family::Spot, 5, 5min, now).ok());
  EXPECT_FALSE(unwritable.writable().ok());
  const qex::AttemptFile folder(dir.path());
  EXPECT_TRUE(folder.recent(qex::Family::Spot, 5min, now).empty());
}

// What a read keeps: lines of a known family, readable, within the window and not in the
// future (a time past what the clock can hold included), at most the newest `attempts` per
// family, and nothing after the first MiB. An admission writes back only what it kept.
TEST(AttemptFile, AReadKeepsOnlyWhatCanCount) {
  const testsupport::TempDir dir("attempt-read");
  const Wall::time_point now = std::chrono::time_point_cast<std::chrono::milliseconds>(Wall::now());
  const auto line = [&](const char* family, std::chrono::seconds ago) {
    return std::string(family) + " " + std::to_string(msOf(now - ago)) + "\n";
  };
  const struct Case {
    const char* name;
    std::string content;
    std::size_t kept;        // spot lines counted, of at most 3
    std::size_t linesAfter;  // in the file after an admission (a refused one writes nothing)
  } cases[] = {
      {"unknown family, unreadable, empty", "options 5\nspot\nspot x\n\n" + line("spot", 1s), 1, 2},
      {"in the future, beyond the clock, outside the window",
       line("spot", -5s) + "spot 99999999999999999999\nspot 9223372036854775807\n" +
           line("spot", 61s) + line("spot", 2s),
       1, 2},
      // Written by another process while this one waited for the lock: it counts and stays.
      {"a moment ahead", line("spot", -1s) + line("spot", 1s), 2, 3},
      {"beyond the newest three",
       line("spot", 5s) + line("spot", 4s) + line("spot", 3s) + line("spot", 2s) + line("spot", 1s),
       3, 5},
      {"after the first MiB",
       line("spot", 3s) + std::string(qex::AttemptFile::kReadLimit, 'x') + "\n" + line("spot", 1s),
       1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("attempts.txt");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    qex::AttemptFile file(path);
    EXPECT_EQ(std::min<std::size_t>(file.recent(qex::Family::Spot, 1min, now).size(), 3), c.kept);
    const auto admitted = file.admit(qex::Family::Spot, 3, 1min, now);
    ASSERT_TRUE(admitted.ok()) << admitted.error();
    EXPECT_EQ(admitted->has_value(), c.kept == 3);
    std::stringstream read;
    read << std::ifstream(path).rdbuf();
    const std::string text = read.str();
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), c.linesAfter)
        << text.substr(0, 200);
  }
}

// Two holders of one file (two processes in one folder) share one budget: three attempts a
// minute between them, whoever makes them; the fourth is told when the oldest leaves the
// window.
TEST(AttemptFile, TwoHoldersShareOneBudget) {
  const testsupport::TempDir dir("attempt-shared");
  const Wall::time_point now = std::chrono::time_point_cast<std::chrono::milliseconds>(Wall::now());
  qex::AttemptFile a(dir.file("stream-attempts.txt"));
  qex::AttemptFile b(dir.file("stream-attempts.txt"));
  for (qex::AttemptFile* holder : {&a, &b, &a}) {
    const auto admitted = holder->admit(qex::Family::Spot, 3, 1min, now);
    ASSERT_TRUE(admitted.ok()) << admitted.error();
    EXPECT_FALSE(admitted->has_value());
  }
  const auto refused = b.admit(qex::Family::Spot, 3, 1min, now + 10s);
  ASSERT_TRUE(refused.ok());
  ASSERT_TRUE(refused->has_value());
  EXPECT_EQ(**refused, now + 1min);
  const auto futures = b.admit(qex::Family::Futures, 3, 1min, now + 10s);
  ASSERT_TRUE(futures.ok());
  EXPECT_FALSE(futures->has_value());

  // Two stream states on the file, as two vexil processes: their budgets of three a minute
  // let three attempts through between them, not six.
  const std::string path = dir.file("two-states.txt");
  std::vector<std::shared_ptr<qex::streams::StreamState>> states;
  int through = 0;
  for (int i = 0; i < 2; ++i) {
    states.push_back(std::make_shared<qex::streams::StreamState>());
    states.back()->connectBudget(qex::Family::Spot).configure(3, 1min);
    qex::streams::rememberAttempts(*states.back(), path);
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& state : states) {
      auto ticket = state->connectBudget(qex::Family::Spot).join();
      if (!state->connectBudget(qex::Family::Spot).tryAdmit(ticket)) ++through;
    }
  }
  EXPECT_EQ(through, 3);
}

// A restart counts what the run before it started: three spot attempts per minute, all made
// by the first run, leave the second none until the window has passed, on any family alike;
// another family is not held back.
TEST(ConnectBudget, ARestartCountsTheAttemptsOfTheRunBefore) {
  const testsupport::TempDir dir("budget-restart");
  const std::string path = dir.file("stream-attempts.txt");
  {
    auto first = std::make_shared<qex::streams::StreamState>();
    first->connectBudget(qex::Family::Spot).configure(3, 1min);
    qex::streams::rememberAttempts(*first, path);
    for (int i = 0; i < 3; ++i) {
      auto ticket = qex::streams::joinBudget(*first, qex::Family::Spot);
      EXPECT_FALSE(ticket->waits());
      qex::streams::waitForBudget(*first, qex::Family::Spot, *ticket);
    }
  }
  auto second = std::make_shared<qex::streams::StreamState>();
  second->connectBudget(qex::Family::Spot).configure(3, 1min);
  qex::streams::rememberAttempts(*second, path);
  ConnectBudget& spot = second->connectBudget(qex::Family::Spot);
  auto ticket = spot.join();
  EXPECT_TRUE(ticket.waits());
  const Clock::time_point now = Clock::now();
  const auto again = spot.tryAdmit(ticket, now);
  ASSERT_TRUE(again.has_value());
  EXPECT_GT(*again, now);
  EXPECT_LE(*again, now + 1min);
  auto futures = second->connectBudget(qex::Family::Futures).join();
  EXPECT_FALSE(futures.waits());
  EXPECT_EQ(second->connectBudget(qex::Family::Futures).tryAdmit(futures), std::nullopt);
  // The second run's own attempt joins the record: the file now holds both families'.
  std::stringstream read;
  read << std::ifstream(path).rdbuf();
  const std::string text = read.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << text;
}

// Runs at both connection forms (stream_forms.h).
class BudgetedStreams : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    state->perConnection = GetParam();
    ctx->endpoints.spotStream = server.base("/spot");
    ctx->endpoints.futuresStream = server.base("/futures");
    ctx->endpoints.deliveryStream = server.base("/delivery");
  }
  void TearDown() override {
    server.shutdown();
    EXPECT_TRUE(waitUntil([&] { return qex::streams::runningTasks(*state) == 0; }, 20s, 5ms));
  }

  WsTestServer server;
  std::shared_ptr<qex::Context> ctx = std::make_shared<qex::Context>();
  std::shared_ptr<qex::streams::StreamState> state = std::make_shared<qex::streams::StreamState>();
  SendCapture sent{*ctx};
};

INSTANTIATE_TEST_SUITE_P(Forms, BudgetedStreams, testsupport::kStreamForms,
                         testsupport::streamFormName);

// Seven spot subscriptions from a price and a kline command against a spot budget of three
// per second: one per connection, they open in three waves in command order and one log
// line per command counts the waiting ones; shared, they take one connection attempt in
// command order and none waits. Either way futures is not held back and the terminal hears
// of no failure.
TEST_P(BudgetedStreams, SpotBurstOpensInWavesInCommandOrder) {
  const testsupport::TempDir dir("budget-log");
  const auto logPath = dir.file("debug.log");
  qex::log::init(logPath);
  state->connectBudget(qex::Family::Spot).configure(3, 1s);
  EXPECT_EQ(qex::wsprice(*ctx, *state, "S_A1USDT;S_A2USDT;F_F1USDT;CM_A3USDT;S_A4USDT;IM_A5USDT"),
            "CTP#MSG=Websocket Price successfully");
  EXPECT_EQ(qex::wsklines(*ctx, *state, "S_A6USDT.1m;F_F2USDT.1m;S_A7USDT.1m"),
            "CTP#MSG=Websocket KLINE successfully");
  const std::vector<std::string> spot = {"/spot/ws/a1usdt@aggTrade", "/spot/ws/a2usdt@aggTrade",
                                         "/spot/ws/a3usdt@aggTrade", "/spot/ws/a4usdt@aggTrade",
                                         "/spot/ws/a5usdt@aggTrade", "/spot/ws/a6usdt@kline_1m",
                                         "/spot/ws/a7usdt@kline_1m"};
  for (const auto& path : spot) ASSERT_TRUE(server.waitOpen(path, 1, 20s)) << path;
  ASSERT_TRUE(server.waitOpen("/futures/ws/f1usdt@aggTrade", 1, 20s));
  ASSERT_TRUE(server.waitOpen("/futures/ws/f2usdt@kline_1m", 1, 20s));

  std::vector<std::string> opened;
  for (const auto& path : server.opened()) {
    if (path.rfind("/spot/", 0) == 0) opened.push_back(path);
  }
  ASSERT_EQ(opened.size(), spot.size());  // each once: none lost, none doubled
  EXPECT_TRUE(sent.all().empty()) << sent.all().front();
  qex::log::flush();
  const std::string log = [&] {
    std::ifstream in(logPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }();
  EXPECT_EQ(log.find("futures (budget"), std::string::npos) << log;
  if (GetParam() > 1) {
    EXPECT_EQ(opened, spot);
    EXPECT_EQ(server.connections(), 2);  // one spot, one futures
    EXPECT_EQ(log.find("waiting for the stream connection budget"), std::string::npos) << log;
    server.shutdown();
    ASSERT_TRUE(waitUntil([&] { return qex::streams::runningTasks(*state) == 0; }, 20s, 5ms));
    qex::log::init("/dev/null");
    return;
  }
  // Within a wave the connections race; between waves the order is the command's.
  const auto wave = [&](const std::vector<std::string>& v, size_t from, size_t to) {
    return std::multiset<std::string>(v.begin() + from, v.begin() + to);
  };
  EXPECT_EQ(wave(opened, 0, 3), wave(spot, 0, 3));
  EXPECT_EQ(wave(opened, 3, 6), wave(spot, 3, 6));
  EXPECT_EQ(opened[6], spot[6]);
  EXPECT_NE(log.find("WSPRICE: subscriptions waiting for the stream connection budget: 2 spot "
                     "(budget 3 connection attempts per 1 s)"),
            std::string::npos)
      << log;
  // However far the first wave has got, the kline command's last spot stream waits.
  EXPECT_NE(log.find("WSKLINE: subscriptions waiting for the stream connection budget: "),
            std::string::npos)
      << log;
  // The log is swapped only once no stream task can write to it any more.
  server.shutdown();
  ASSERT_TRUE(waitUntil([&] { return qex::streams::runningTasks(*state) == 0; }, 20s, 5ms));
  qex::log::init("/dev/null");
}

}  // namespace
