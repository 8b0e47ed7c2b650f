#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "bridge/core/circular_queue.h"
#include "bridge/core/context.h"
#include "bridge/core/log.h"
#include "bridge/core/markets.h"
#include "bridge/core/terminal_port.h"
#include "bridge/core/weight.h"
#include "bridge/exchange/client.h"
#include "bridge/hostlink/commands.h"
#include "bridge/hostlink/startup.h"
#include "bridge/hostlink/window.h"
#include "common/text.h"
#include "tests/support/minute_clock.h"
#include "tests/support/refusing_port.h"
#include "tests/support/send_capture.h"
#include "tests/support/temp_dir.h"

namespace qex {
namespace {

using testsupport::atMinuteStart;

// An answer's headers as the transport hands them to the weight observer.
exchange::HeaderLookup headersOf(std::map<std::string, std::string> headers) {
  return [headers = std::move(headers)](std::string_view name) -> std::optional<std::string> {
    const auto it = headers.find(std::string(name));
    if (it == headers.end()) return std::nullopt;
    return it->second;
  };
}

// An answer of the spot API that reports `used` in both its headers.
void spotAnswer(Context& ctx, const std::string& used) {
  noteWeight(ctx, "GET", "/api/v3/ping",
             headersOf({{"X-MBX-USED-WEIGHT", used}, {"X-MBX-USED-WEIGHT-1M", used}}));
}

TEST(CircularQueue, CapacityHundredHoldsNinetyNine) {
  CircularQueue q(100);
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(q.Enqueue(std::to_string(i)).ok()) << i;
  EXPECT_TRUE(q.isFull());
  auto refused = q.Enqueue("x");
  EXPECT_EQ(refused.error(), "queue is full");
  auto first = q.Dequeue();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "0");
  EXPECT_TRUE(q.Enqueue("99").ok());
  EXPECT_FALSE(q.Enqueue("100").ok());
}

TEST(CircularQueue, EmptyTakeAndWrapAround) {
  CircularQueue q(3);
  auto empty = q.Dequeue();
  EXPECT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "queue is empty");
  EXPECT_TRUE(q.isEmpty());
  // Go round the ring several times; order must hold across the wrap.
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(q.Enqueue("a" + std::to_string(round)).ok());
    ASSERT_TRUE(q.Enqueue("b" + std::to_string(round)).ok());
    ASSERT_FALSE(q.Enqueue("c").ok());
    EXPECT_EQ(*q.Dequeue(), "a" + std::to_string(round));
    EXPECT_EQ(*q.Dequeue(), "b" + std::to_string(round));
    EXPECT_TRUE(q.isEmpty());
  }
}

TEST(CircularQueue, ConcurrentProducersOneConsumerLoseNothing) {
  CircularQueue q(100);
  constexpr int kProducers = 4, kEach = 2000;
  std::atomic<int> done{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        while (!q.Enqueue(std::to_string(p) + ":" + std::to_string(i)).ok())
          std::this_thread::yield();
      }
      done++;
    });
  }
  std::vector<int> next(kProducers, 0);
  int taken = 0;
  while (taken < kProducers * kEach) {
    auto t = q.tryTake();
    if (!t) {
      std::this_thread::yield();
      continue;
    }
    auto colon = t->find(':');
    int p = std::stoi(t->substr(0, colon));
    int i = std::stoi(t->substr(colon + 1));
    ASSERT_EQ(i, next[p]) << "order within one producer must hold";
    next[p]++;
    taken++;
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(q.isEmpty());
}

TEST(Splitting, EveryCommaSeparatesAndEmptyFieldsCount) {
  struct Case {
    std::string text;
    std::vector<std::string> fields;
  } cases[] = {
      {"", {""}},
      {"SPOTACT", {"SPOTACT"}},
      {"KLINE,S,BTCUSDT,1m,20", {"KLINE", "S", "BTCUSDT", "1m", "20"}},
      {"a,,b,", {"a", "", "b", ""}},
      {",", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitAll(c.text, ','), c.fields) << c.text;
}

TEST(CommandTable, RowsAndMinimumFieldCounts) {
  const std::map<std::string, size_t> expected = {
      {"KLINE", 5},
      {"PAIRS", 1},
      {"PRICE", 2},
      {"FILTER", 2},
      {"WALLET", 2},
      {"SPOTACT", 1},
      {"MARGINACT", 1},
      {"ISOMARGINACT", 1},
      {"FUTUREACT", 1},
      {"DELEVERYACT", 1},
      {"WSKLINE", 2},
      {"WSPRICE", 2},
      {"SPOT2BNBDUST", 2},
      {"ISOMARGIN2SPOTDUST", 4},
      {"CROSSMARGIN2SPOTDUST", 3},
  };
  std::map<std::string, size_t> actual;
  for (const auto& row : commandTable()) actual[std::string(row.word)] = row.minFields;
  EXPECT_EQ(actual, expected);
}

// The counters each command spends, and the weight it needs from a /sapi endpoint's.
TEST(CommandTable, CountersEachCommandSpends) {
  const std::string spot = "the spot API:0";
  const std::string futures = "the futures and delivery APIs:0";
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"KLINE,S,BTCUSDT,1m,5", {spot}},
      {"KLINE,CM,BTCUSDT,1m,5", {spot}},
      {"KLINE,IM,BTCUSDT,1m,5", {spot}},
      {"KLINE,F,BTCUSDT,1m,5", {futures}},
      {"KLINE,D,BTCUSD_PERP,1m,5", {futures}},
      {"KLINE,X,BTCUSDT,1m,5", {}},
      {"PRICE,S_BTCUSDT.CM_ETHUSDT.D_BTCUSD_PERP.F_ETHUSDT", {spot, futures}},
      {"FILTER,F_ETHUSDT.X_A.IM_BTCUSDT", {futures, spot}},
      {"PRICE,", {}},
      {"PAIRS", {"GET /sapi/v1/margin/allPairs:1"}},
      {"WALLET,USDT", {"GET /sapi/v1/asset/wallet/balance:60"}},
      {"SPOTACT", {spot}},
      {"MARGINACT", {"GET /sapi/v1/margin/account:10"}},
      {"ISOMARGINACT", {"GET /sapi/v1/margin/isolated/account:10"}},
      {"FUTUREACT", {futures}},
      {"DELEVERYACT", {futures}},
      {"WSPRICE,F_BTCUSDT", {spot}},
      {"WSKLINE,D_BTCUSD_PERP.1m", {spot}},
      {"SPOT2BNBDUST,ETH", {"POST /sapi/v1/asset/dust:10"}},
      {"CROSSMARGIN2SPOTDUST,BTC,1", {"POST /sapi/v1/asset/transfer:900"}},
      {"ISOMARGIN2SPOTDUST,BTC,1,BTCUSDT", {"POST /sapi/v1/asset/transfer:1800"}},
  };
  ASSERT_EQ(commandTable().size(), 15u);
  for (const auto& [text, expected] : cases) {
    const Fields fields = splitAll(text, ',');
    const auto row = std::find_if(commandTable().begin(), commandTable().end(),
                                  [&](const CommandRow& r) { return r.word == fields[0]; });
    ASSERT_NE(row, commandTable().end()) << text;
    std::vector<std::string> spent;
    for (const WeightSpend& s : row->spends(fields)) {
      spent.push_back(s.counter + ":" + std::to_string(s.weight));
    }
    EXPECT_EQ(spent, expected) << text;
  }
}

// With the exchange on a closed loopback port every operation that runs answers with an
// error text, so an empty reply proves that nothing was called.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto http = std::make_shared<exchange::HttpClient>("", 2000);
    const std::string closed = closed_.url("http");
    ctx_->Spotclient =
        std::make_shared<exchange::Client>(http, closed, "k", "", exchange::KeyType::ED25519);
    ctx_->Futureclient = ctx_->Spotclient;
    ctx_->Deleveryclient = ctx_->Spotclient;
  }
  testsupport::RefusingPort closed_;
  std::shared_ptr<Context> ctx_ = std::make_shared<Context>();
  ModuleStates states_;
  SendCapture sent_{*ctx_};
};

TEST_F(DispatchTest, TooFewFieldsOrUnknownWordsGetNoReply) {
  for (const char* text : {"WALLET", "WSPRICE", "KLINE,S,BTCUSDT,1m", "ISOMARGIN2SPOTDUST,BTC,1",
                           "CROSSMARGIN2SPOTDUST,BTC", "SPOT2BNBDUST", "spotact", "SPOTACT ", "",
                           "NOSUCH,1,2", "SPOTPING", "FUTUREPING", "DELEVERYPING"}) {
    EXPECT_EQ(dispatchCommand(*ctx_, states_, text), "") << text;
  }
}

TEST_F(DispatchTest, WeightGateAtOneThousand) {
  atMinuteStart(ctx_->usedWeights);
  spotAnswer(*ctx_, "999");
  EXPECT_NE(dispatchCommand(*ctx_, states_, "WSPRICE,"), "");
  spotAnswer(*ctx_, "1000");
  EXPECT_EQ(dispatchCommand(*ctx_, states_, "WSPRICE,"), "");
  EXPECT_EQ(dispatchCommand(*ctx_, states_, "SPOTACT"), "");
}

// Each answer sets its own counter alone, and a query meets the gates of the counters it
// spends alone: answers of one family, then the next query of each family, sent or dropped.
// A /sapi endpoint holds a command when its count plus the command's weight there would pass
// the endpoint's limit (12,000 by address, 180,000 by account).
TEST_F(DispatchTest, EachAnswerGatesItsOwnCounter) {
  struct Answer {
    const char* method;
    const char* path;
    std::map<std::string, std::string> headers;
  };
  const Answer spot1000{"GET", "/api/v3/klines", {{"X-MBX-USED-WEIGHT-1M", "1000"}}};
  const Answer spotOld1000{"GET", "/api/v3/klines", {{"X-MBX-USED-WEIGHT", "1000"}}};
  // The one-minute header wins over the older one.
  const Answer spotBoth{
      "GET", "/api/v3/klines", {{"X-MBX-USED-WEIGHT-1M", "999"}, {"X-MBX-USED-WEIGHT", "1000"}}};
  const Answer spot5{"GET", "/api/v3/ping", {{"X-MBX-USED-WEIGHT-1M", "5"}}};
  const Answer futures1000{"GET", "/fapi/v1/klines", {{"X-MBX-USED-WEIGHT-1M", "1000"}}};
  const Answer delivery1000{"GET", "/dapi/v1/klines", {{"X-MBX-USED-WEIGHT-1M", "1000"}}};
  const Answer futures5{"GET", "/fapi/v1/ping", {{"X-MBX-USED-WEIGHT-1M", "5"}}};
  // Futures answers report the one-minute header alone; the older name is not theirs.
  const Answer futuresOld1000{"GET", "/fapi/v1/ping", {{"X-MBX-USED-WEIGHT", "1000"}}};
  const Answer marginAccount11990{
      "GET", "/sapi/v1/margin/account", {{"X-SAPI-USED-IP-WEIGHT-1M", "11990"}}};
  const Answer marginAccount11991{
      "GET", "/sapi/v1/margin/account", {{"X-SAPI-USED-IP-WEIGHT-1M", "11991"}}};
  const Answer marginLookup12000{
      "GET", "/sapi/v1/margin/order", {{"X-SAPI-USED-IP-WEIGHT-1M", "12000"}}};
  const Answer transfer179100{
      "POST", "/sapi/v1/asset/transfer", {{"X-SAPI-USED-UID-WEIGHT-1M", "179100"}}};
  const Answer transfer179101{
      "POST", "/sapi/v1/asset/transfer", {{"X-SAPI-USED-UID-WEIGHT-1M", "179101"}}};
  // A /sapi answer carrying the spot API's header sets neither the spot counter nor its own.
  const Answer sapiWithSpotHeader{
      "GET", "/sapi/v1/margin/account", {{"X-MBX-USED-WEIGHT-1M", "1000"}}};

  enum Query { Spot, Futures, Delivery, MarginAccount, CrossTransfer, IsoTransfers, kQueries };
  const char* queries[kQueries] = {"SPOTACT",
                                   "FUTUREACT",
                                   "DELEVERYACT",
                                   "MARGINACT",
                                   "CROSSMARGIN2SPOTDUST,BTC,1",
                                   "ISOMARGIN2SPOTDUST,BTC,1,BTCUSDT"};
  struct Case {
    const char* name;
    std::vector<const Answer*> answers;  // in this order, each in the same minute
    std::array<bool, kQueries> sent;
  } cases[] = {
      {"spot closes spot alone", {&spot1000}, {false, true, true, true, true, true}},
      {"spot by the older header", {&spotOld1000}, {false, true, true, true, true, true}},
      {"the one-minute header wins", {&spotBoth}, {true, true, true, true, true, true}},
      {"a futures answer leaves spot closed",
       {&spot1000, &futures5},
       {false, true, true, true, true, true}},
      {"a later spot answer opens spot", {&spot1000, &spot5}, {true, true, true, true, true, true}},
      {"USD-M closes both futures APIs", {&futures1000}, {true, false, false, true, true, true}},
      {"COIN-M closes both futures APIs", {&delivery1000}, {true, false, false, true, true, true}},
      {"a spot answer leaves futures closed",
       {&futures1000, &spot5},
       {true, false, false, true, true, true}},
      {"futures read the one-minute header alone",
       {&futuresOld1000},
       {true, true, true, true, true, true}},
      {"an endpoint with room for the command",
       {&marginAccount11990},
       {true, true, true, true, true, true}},
      {"an endpoint without room for the command",
       {&marginAccount11991},
       {true, true, true, false, true, true}},
      {"the margin look-up's counter is its own",
       {&marginLookup12000},
       {true, true, true, true, true, true}},
      {"one transfer fits, two do not", {&transfer179100}, {true, true, true, true, true, false}},
      {"no transfer fits", {&transfer179101}, {true, true, true, true, false, false}},
      {"a /sapi answer sets no shared counter",
       {&sapiWithSpotHeader},
       {true, true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = std::make_shared<Context>();
    ctx->Spotclient = ctx->Futureclient = ctx->Deleveryclient = ctx_->Spotclient;
    atMinuteStart(ctx->usedWeights);
    ModuleStates states;
    for (const Answer* a : c.answers) noteWeight(*ctx, a->method, a->path, headersOf(a->headers));
    for (int q = 0; q < kQueries; ++q) {
      EXPECT_EQ(dispatchCommand(*ctx, states, queries[q]).empty(), !c.sent[q]) << queries[q];
    }
  }
}

// A counter's value holds until the end of the exchange's minute in which it came: with the
// clock a minute on and no answer between, the closed gates are open again.
TEST_F(DispatchTest, ClosedCounterReopensAtTheNextMinute) {
  atMinuteStart(ctx_->usedWeights);
  spotAnswer(*ctx_, "1200");
  noteWeight(*ctx_, "GET", "/sapi/v1/margin/account",
             headersOf({{"X-SAPI-USED-IP-WEIGHT-1M", "12000"}}));
  EXPECT_EQ(dispatchCommand(*ctx_, states_, "SPOTACT"), "");
  EXPECT_EQ(dispatchCommand(*ctx_, states_, "MARGINACT"), "");
  atMinuteStart(ctx_->usedWeights, 1);
  EXPECT_NE(dispatchCommand(*ctx_, states_, "SPOTACT"), "");
  EXPECT_NE(dispatchCommand(*ctx_, states_, "MARGINACT"), "");
}

// Two contexts in one process, as two tests running side by side: the weight gate, the
// queue a failed kline command goes back to and the texts for the terminal stay apart.
TEST(Contexts, SideBySideShareNothing) {
  testsupport::RefusingPort closed;
  auto http = std::make_shared<exchange::HttpClient>("", 2000);
  auto client = std::make_shared<exchange::Client>(http, closed.url("http"), "k", "",
                                                   exchange::KeyType::ED25519);
  auto a = std::make_shared<Context>();
  auto b = std::make_shared<Context>();
  for (Context* c : {a.get(), b.get()})
    c->Spotclient = c->Futureclient = c->Deleveryclient = client;
  ModuleStates statesA, statesB;
  SendCapture sentA(*a), sentB(*b);

  atMinuteStart(a->usedWeights);
  spotAnswer(*a, "1000");
  EXPECT_EQ(dispatchCommand(*a, statesA, "WSPRICE,"), "");
  EXPECT_EQ(dispatchCommand(*b, statesB, "WSPRICE,"), "CTP#MSG=Websocket Price successfully");
  EXPECT_EQ(sentA.all(), std::vector<std::string>{"CTP#WEIGHTUSED=1000"});
  EXPECT_TRUE(sentB.all().empty());

  EXPECT_EQ(
      dispatchCommand(*b, statesB, "KLINE,S,BTCUSDT,1m,5").rfind("CTP#MSG=error in getkline ", 0),
      0u);
  EXPECT_EQ(b->cmdq.tryTake(), std::optional<std::string>("KLINE,S,BTCUSDT,1m,5"));
  EXPECT_FALSE(a->cmdq.tryTake().has_value());
}

TEST(MarketTable, TagsFamiliesAndClients) {
  const std::pair<std::string_view, std::optional<Family>> tags[] = {
      {"S", Family::Spot},    {"CM", Family::Spot},    {"IM", Family::Spot},
      {"F", Family::Futures}, {"D", Family::Delivery}, {"s", std::nullopt},
      {"", std::nullopt},     {"SS", std::nullopt},    {"X", std::nullopt},
  };
  for (const auto& [tag, family] : tags) EXPECT_EQ(familyOfTag(tag), family) << tag;

  Context ctx;
  auto http = std::make_shared<exchange::HttpClient>("", 2000);
  ctx.Spotclient =
      std::make_shared<exchange::Client>(http, "http://s", "", "", exchange::KeyType::ED25519);
  ctx.Futureclient =
      std::make_shared<exchange::Client>(http, "http://f", "", "", exchange::KeyType::ED25519);
  ctx.Deleveryclient =
      std::make_shared<exchange::Client>(http, "http://d", "", "", exchange::KeyType::ED25519);
  exchange::Endpoints production;
  const std::tuple<Family, std::string_view, exchange::Client*, std::string> rows[] = {
      {Family::Spot, "S", ctx.Spotclient.get(), production.spotStream},
      {Family::Futures, "F", ctx.Futureclient.get(), production.futuresStream},
      {Family::Delivery, "D", ctx.Deleveryclient.get(), production.deliveryStream},
  };
  ASSERT_EQ(familyTable().size(), std::size(rows));
  for (const auto& [family, tag, client, streamBase] : rows) {
    const FamilyRow& row = familyRow(family);
    EXPECT_EQ(row.family, family);
    EXPECT_EQ(row.tag, tag);
    EXPECT_EQ(familyOfTag(row.tag), family);
    EXPECT_EQ(ctx.client(family).get(), client) << tag;
    EXPECT_EQ(production.*row.streamBase, streamBase) << tag;
  }
}

// A stream list's element: the tag before the first "_" names the family, the rest is the
// name; no "_" or an unknown tag names nothing.
TEST(MarketTable, TaggedNames) {
  struct Case {
    std::string_view text;
    std::optional<Family> family;
    std::string_view name;
  } cases[] = {
      {"S_BTCUSDT", Family::Spot, "BTCUSDT"},
      {"CM_BTCUSDT", Family::Spot, "BTCUSDT"},
      {"IM_ETHUSDT", Family::Spot, "ETHUSDT"},
      {"F_ETHUSDT", Family::Futures, "ETHUSDT"},
      {"D_BTCUSD_PERP", Family::Delivery, "BTCUSD_PERP"},
      {"S_", Family::Spot, ""},
      {"S", std::nullopt, ""},
      {"SS_BTCUSDT", std::nullopt, ""},
      {"s_BTCUSDT", std::nullopt, ""},
      {"_BTCUSDT", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto tagged = splitTaggedName(c.text);
    ASSERT_EQ(tagged.has_value(), c.family.has_value()) << c.text;
    if (!tagged) continue;
    EXPECT_EQ(tagged->family, *c.family) << c.text;
    EXPECT_EQ(tagged->name, c.name) << c.text;
    EXPECT_EQ(familyOfTag(tagged->tag), c.family) << c.text;
  }
  EXPECT_EQ(marginRow(MarginKind::Cross).tag, "CM");
  EXPECT_EQ(marginRow(MarginKind::Isolated).tag, "IM");
}

// "CTP#WEIGHTUSED=" carries X-MBX-USED-WEIGHT alone, exactly as received; the spot counter
// takes a decimal integer and keeps its value for an answer without one.
TEST(Weight, HeaderValuesTable) {
  auto ctx = std::make_shared<Context>();
  SendCapture sent(*ctx);
  struct Case {
    std::optional<std::string> value;  // X-MBX-USED-WEIGHT; nullopt: missing
    int64_t used;                      // the spot counter after the answer
    std::vector<std::string> messages;
  } cases[] = {
      {"1", 1, {"CTP#WEIGHTUSED=1"}},
      {"1000", 1000, {"CTP#WEIGHTUSED=1000"}},
      {std::nullopt, 77, {}},
      {"", 77, {}},
      {"abc", 77, {"CTP#WEIGHTUSED=abc"}},
      {"12x", 77, {"CTP#WEIGHTUSED=12x"}},
      {"-5", 77, {"CTP#WEIGHTUSED=-5"}},
  };
  const auto now = atMinuteStart(ctx->usedWeights);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(missing)"));
    sent.clear();
    spotAnswer(*ctx, "77");
    sent.clear();
    std::map<std::string, std::string> headers;
    if (c.value) headers["X-MBX-USED-WEIGHT"] = *c.value;
    noteWeight(*ctx, "GET", "/api/v3/ping", headersOf(headers));
    EXPECT_EQ(ctx->usedWeights.used("the spot API", now), c.used);
    EXPECT_EQ(sent.all(), c.messages);
  }
  // Another API's answer shows its X-MBX-USED-WEIGHT too, and leaves the spot counter alone.
  sent.clear();
  noteWeight(*ctx, "GET", "/fapi/v1/ping",
             headersOf({{"X-MBX-USED-WEIGHT", "1"}, {"X-MBX-USED-WEIGHT-1M", "1"}}));
  EXPECT_EQ(sent.all(), std::vector<std::string>{"CTP#WEIGHTUSED=1"});
  EXPECT_EQ(ctx->usedWeights.used("the spot API", now), 77);
  EXPECT_EQ(ctx->usedWeights.used("the futures and delivery APIs", now), 1);
}

TEST(CopyData, TextIsTheBytesBeforeTheFirstNul) {
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {std::string("CTP#getorder\0", 13), "CTP#getorder"},
      {"SPOTACT", ""},  // no NUL within cbData
      {std::string("PAIRS\0junk\0", 11), "PAIRS"},
      {std::string("\0", 1), ""},
  };
  for (const auto& c : cases) {
    desktop::CopyData cds{0, static_cast<uint32_t>(c.bytes.size()), c.bytes.data()};
    EXPECT_EQ(copyDataText(cds), c.text);
  }
  desktop::CopyData none{0, 0, nullptr};
  EXPECT_EQ(copyDataText(none), "");
}

// The milliseconds of the exchange's time are dropped before the subtraction, so the
// same 3.7 s lead reads 3 or 4 depending on where the local second stands.
TEST(ClockDelta, MillisecondsDroppedBeforeTheSubtraction) {
  constexpr int64_t t = 1'700'000'000;  // a local clock at a whole second
  struct Case {
    int64_t serverMs, localSeconds, delta;
  } cases[] = {
      {t * 1000 + 3700, t, 3},  // 3.7 s ahead of a whole local second
      {t * 1000 + 4200, t, 4},  // 3.7 s ahead of a local clock at t + 0.5 s
      {t * 1000 + 999, t, 0},   // less than a second ahead
      {t * 1000, t, 0},
      {t * 1000 - 1, t, -1},     // a millisecond behind drops to the second before
      {t * 1000 - 5300, t, -6},  // 5.3 s behind
      {0, t, -t},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clockDelta(c.serverMs, c.localSeconds), c.delta) << c.serverMs;
  }
}

// The program's log line as it is written: the same text on standard output and in the log
// file, stamped with the local time of writing, the source file's base name and its line.
TEST(Log, LineOnStdoutAndInTheFileWithLocalTimeAndSourcePosition) {
  const testsupport::TempDir dir("hostlink-log");
  const std::string path = dir.file("debug.log");
  log::init(path);
  testing::internal::CaptureStdout();
  const std::time_t before = std::time(nullptr);
  const int line = __LINE__ + 1;
  VLOG("timezone info =", 28800);
  const std::time_t after = std::time(nullptr);
  log::flush();
  const std::string console = testing::internal::GetCapturedStdout();
  log::init("/dev/null");  // lets go of the folder's file

  std::ifstream in(path);
  std::string written;
  ASSERT_TRUE(std::getline(in, written));
  EXPECT_EQ(console, written + "\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      written, m, std::regex(R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*))")))
      << written;
  EXPECT_EQ(m[7].str(), "hostlink_tests.cpp:" + std::to_string(line) + ": timezone info = 28800");
  std::tm local{};
  local.tm_year = std::stoi(m[1].str()) - 1900;
  local.tm_mon = std::stoi(m[2].str()) - 1;
  local.tm_mday = std::stoi(m[3].str());
  local.tm_hour = std::stoi(m[4].str());
  local.tm_min = std::stoi(m[5].str());
  local.tm_sec = std::stoi(m[6].str());
  local.tm_isdst = -1;
  const std::time_t stamped = std::mktime(&local);
  EXPECT_GE(stamped, before) << written;
  EXPECT_LE(stamped, after) << written;
  EXPECT_FALSE(std::getline(in, written)) << "one line only: " << written;
}

}  // namespace
}  // namespace qex
