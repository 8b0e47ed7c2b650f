// Kline records, the paging loop against an in-process history, the JSON rewriting and the
// symbol rules of the market data commands.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "bridge/market/filters.h"
#include "bridge/market/kline_fetcher.h"
#include "bridge/market/kline_record.h"
#include "bridge/market/klines.h"
#include "bridge/market/market_text.h"
#include "bridge/market/prices.h"
#include "common/record_fields.h"

using namespace qex;
using namespace qex::market;

namespace {

// One exchange kline with the exchange's twelve fields.
std::string klineJson(int64_t open, int64_t close, const std::string& o, const std::string& h,
                      const std::string& l, const std::string& c, const std::string& v) {
  return "[" + std::to_string(open) + ",\"" + o + "\",\"" + h + "\",\"" + l + "\",\"" + c +
         "\",\"" + v + "\"," + std::to_string(close) + ",\"123.4500\",17,\"1.0\",\"2.0\",\"0\"]";
}

// A market with `history` one-minute klines, the newest opening at nowMs' minute.
struct FakeHistory {
  int64_t nowMs = 1'700'000'030'000;
  int64_t history = 100000;
  std::vector<int64_t> pageSizes;
  std::vector<int64_t> endTimes;
  int failOnCall = -1;

  int64_t newestOpen() const { return nowMs / 60000 * 60000; }
  int64_t oldestOpen() const { return newestOpen() - (history - 1) * 60000; }

  Result<std::string> operator()(int64_t pageSize, int64_t endTime) {
    pageSizes.push_back(pageSize);
    endTimes.push_back(endTime);
    if (failOnCall == static_cast<int>(pageSizes.size()) - 1) return fail("boom");
    int64_t last = std::min(endTime / 60000 * 60000, newestOpen());
    if (endTime < 0) last = oldestOpen() - 60000;
    int64_t first = std::max(oldestOpen(), last - (pageSize - 1) * 60000);
    std::string out = "[";
    for (int64_t t = first; t <= last; t += 60000) {
      if (out.size() > 1) out += ',';
      const std::string n = std::to_string((t / 60000) % 1000);
      out += klineJson(t, t + 59999, n + ".10", n + ".20", n + ".00", n + ".15", "5.000");
    }
    return out + "]";
  }
};

struct Fetched {
  Result<KlineList> list;
  std::vector<int64_t> pageSizes;
  int sleeps = 0;
};

Fetched fetchFrom(FakeHistory& history, int64_t limit) {
  int sleeps = 0;
  PageRequest request = [&](int64_t size, int64_t end) { return history(size, end); };
  auto list = fetchKlinePages(limit, history.nowMs, request, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d.count(), 200);
    ++sleeps;
  });
  return Fetched{std::move(list), history.pageSizes, sleeps};
}

}  // namespace

TEST(KlineRecord, MinutesPerIntervalAndBarTime) {
  struct Case {
    const char* interval;
    const char* minutes;
  };
  for (auto c : {Case{"1s", "0"}, Case{"1m", "1"}, Case{"15m", "15"}, Case{"12h", "720"},
                 Case{"1d", "1440"}, Case{"1w", "10080"}, Case{"1M", "43200"}, Case{"2M", "0"},
                 Case{"1H", "0"}, Case{"", "0"}}) {
    std::string out;
    // A one-minute bar opening at T=1700000040 closes at T+60s-1ms.
    appendKlineRecord(out, "S", "BTCUSDT", c.interval, 1'700'000'099'999, 0, "1.10", "2", "0.5",
                      "1.00", "10");
    EXPECT_EQ(out, std::string(";S_BTCUSDT,") + c.minutes + ",1700000100,1.10,2,0.5,1.00,10")
        << c.interval;
  }
  std::string east, west;
  appendKlineRecord(east, "CM", "ETHUSDT", "1m", 1'700'000'099'999, 8 * 3600, "a", "b", "c", "d",
                    "e");
  appendKlineRecord(west, "F", "ETHUSDT", "1m", 1'700'000'099'999, -5 * 3600, "a", "b", "c", "d",
                    "e");
  EXPECT_EQ(east, ";CM_ETHUSDT,1,1700028900,a,b,c,d,e");
  EXPECT_EQ(west, ";F_ETHUSDT,1,1699982100,a,b,c,d,e");
}

TEST(KlinePage, KeepsDecimalTextsVerbatimAndReadsTimes) {
  std::string body = "[" + klineJson(1000, 60999, "0.00100000", "100000.0", "-0", "42", "7.50") +
                     ",\n  [2000, 3.10, \"4\", \"5\", \"6\", \"7\", 8999, \"x\"]]";
  auto page = parseKlinePage(body);
  ASSERT_TRUE(page.ok()) << page.error();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ(page->at(0).openTime, 1000);
  EXPECT_EQ(page->at(0).closeTime, 60999);
  EXPECT_EQ(page->at(0).ohlcv, "0.00100000,100000.0,-0,42,7.50");
  EXPECT_EQ(page->at(1).ohlcv, "3.10,4,5,6,7");
  EXPECT_EQ(page->at(1).closeTime, 8999);

  std::string empty = " [ ] ";
  auto none = parseKlinePage(empty);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(KlinePage, RejectsAnswersThatAreNotKlineLists) {
  for (std::string body : {std::string("{\"code\":-1121,\"msg\":\"Invalid symbol.\"}"),
                           std::string("[[1,\"2\",\"3\"]]"),
                           std::string("[[\"1\",\"2\",\"3\","
                                       "\"4\",\"5\",\"6\",7]]"),
                           std::string("[[1,\"2\""), std::string("")}) {
    auto page = parseKlinePage(body);
    EXPECT_FALSE(page.ok()) << body;
    EXPECT_FALSE(page.error().empty());
  }
}

TEST(KlinePaging, CountsGiveTheKlinesAndPageSizesOfTheLoop) {
  struct Case {
    int64_t count;
    size_t klines;
    std::vector<int64_t> pages;
    int sleeps;
  };
  const std::vector<Case> cases = {
      {-5, 0, {}, 0},
      {0, 0, {}, 0},
      {2, 0, {}, 0},
      {3, 2, {3}, 1},
      {500, 499, {500}, 1},
      {1000, 999, {1000}, 1},
      {1001, 999, {1000}, 1},
      {1002, 1002, {1000, 3}, 1},
      {2000, 1999, {1000, 1000}, 2},
      {2001, 1999, {1000, 1000}, 2},
      {2500, 2500, {1000, 1000, 501}, 2},
  };
  for (const Case& c : cases) {
    FakeHistory history;
    auto f = fetchFrom(history, c.count);
    ASSERT_TRUE(f.list.ok()) << c.count;
    EXPECT_EQ(f.list->size(), c.klines) << c.count;
    EXPECT_EQ(f.pageSizes, c.pages) << c.count;
    EXPECT_EQ(f.sleeps, c.sleeps) << c.count;
    if (!f.list->empty()) {
      // Oldest first, consecutive, and the newest kept bar is the one before the forming bar.
      auto all = f.list->toVector();
      for (size_t i = 1; i < all.size(); ++i) {
        ASSERT_EQ(all[i].openTime, all[i - 1].openTime + 60000) << c.count << " at " << i;
      }
      EXPECT_EQ(all.back().openTime, history.newestOpen() - 60000) << c.count;
    }
  }
}

TEST(KlinePaging, EndTimeStartsAtNowThenPrecedesTheOldestKline) {
  FakeHistory history;
  auto f = fetchFrom(history, 2500);
  ASSERT_TRUE(f.list.ok());
  ASSERT_EQ(history.endTimes.size(), 3u);
  EXPECT_EQ(history.endTimes[0], history.nowMs);
  EXPECT_EQ(history.endTimes[1], history.newestOpen() - 999 * 60000 - 1);
  EXPECT_EQ(history.endTimes[2], history.newestOpen() - 1999 * 60000 - 1);
}

TEST(KlinePaging, ShortHistoryEndsAtTheFirstEmptyPage) {
  FakeHistory history;
  history.history = 100;
  auto f = fetchFrom(history, 500);
  ASSERT_TRUE(f.list.ok());
  EXPECT_EQ(f.list->size(), 99u);
  EXPECT_EQ(f.pageSizes, (std::vector<int64_t>{500, 401}));
}

TEST(KlinePaging, AFailedPageDropsEverythingGathered) {
  FakeHistory history;
  history.failOnCall = 1;
  auto f = fetchFrom(history, 2500);
  ASSERT_FALSE(f.list.ok());
  EXPECT_EQ(f.list.error(), "获取K线失败: boom");

  FakeHistory garbled;
  PageRequest bad = [](int64_t, int64_t) -> Result<std::string> { return std::string("{}"); };
  auto g = fetchKlinePages(10, 0, bad, [](std::chrono::milliseconds) {});
  ASSERT_FALSE(g.ok());
  EXPECT_TRUE(g.error().starts_with("获取K线失败: ")) << g.error();
}

TEST(KlinePaging, OversizedPagesAreCutToTheLimitKeepingTheOldest) {
  // An exchange that ignores the page size and sends five klines each time.
  int calls = 0;
  PageRequest five = [&](int64_t, int64_t end) -> Result<std::string> {
    ++calls;
    std::string out = "[";
    for (int i = 4; i >= 0; --i) {
      int64_t open = end / 1000 * 1000 - i * 1000;
      if (out.size() > 1) out += ',';
      out += klineJson(open, open + 999, std::to_string(open), "2", "1", "1.5", "9");
    }
    return out + "]";
  };
  auto list = fetchKlinePages(3, 100'000, five, [](std::chrono::milliseconds) {});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(calls, 1);
  auto all = list->toVector();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].openTime, 96'000);
  EXPECT_EQ(all[2].openTime, 98'000);
}

TEST(KlinePaging, AnAnswerIgnoringTheEndTimeEndsThePaging) {
  // An exchange that answers every page with the same single kline, whatever the end time.
  int calls = 0;
  PageRequest same = [&](int64_t, int64_t) -> Result<std::string> {
    ++calls;
    return "[" + klineJson(50'000, 50'999, "1", "2", "0.5", "1.5", "9") + "]";
  };
  auto list = fetchKlinePages(3, 100'000, same, [](std::chrono::milliseconds) {});
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 0u);  // the only kline is the newest, still forming
  EXPECT_EQ(calls, 2);
}

TEST(KlineRecords, ReplyMatchesTheSingleRecordFormat) {
  FakeHistory history;
  auto f = fetchFrom(history, 1500);
  ASSERT_TRUE(f.list.ok());
  std::string fast = "CTP#KLINE=";
  appendKlineRecords(fast, *f.list, "IM", "ETHUSDT", "1m", 8 * 3600);
  std::string slow = "CTP#KLINE=";
  for (const Kline& k : f.list->toVector()) {
    auto texts = std::string(k.ohlcv);
    std::vector<std::string> p;
    size_t start = 0;
    for (size_t pos; (pos = texts.find(',', start)) != std::string::npos; start = pos + 1) {
      p.push_back(texts.substr(start, pos - start));
    }
    p.push_back(texts.substr(start));
    ASSERT_EQ(p.size(), 5u);
    appendKlineRecord(slow, "IM", "ETHUSDT", "1m", k.closeTime, 8 * 3600, p[0], p[1], p[2], p[3],
                      p[4]);
  }
  EXPECT_EQ(fast, slow);
  EXPECT_EQ(fast.capacity(), fast.size());
}

TEST(GetKlineCommand, UnknownTagOrUnusableCountAsksNothing) {
  // No exchange clients exist here: any request would fail and be answered as an error.
  Context ctx;
  for (auto fields : std::vector<std::vector<std::string>>{
           {"KLINE", "s", "BTCUSDT", "1m", "500"},
           {"KLINE", "X", "BTCUSDT", "1m", "500"},
           {"KLINE", "", "BTCUSDT", "1m", "500"},
           {"KLINE", "S", "BTCUSDT", "1m", "abc"},
           {"KLINE", "S", "BTCUSDT", "1m", "0"},
           {"KLINE", "F", "BTCUSDT", "1m", "2"},
           {"KLINE", "D", "BTCUSD_PERP", "1m", "-7"},
           {"KLINE", "S", "BTCUSDT", "1m", "1.5"},
       }) {
    market::KlineWaits waits;
    EXPECT_EQ(GetKline(ctx, waits, fields), "CTP#KLINE=") << fields[1] << " " << fields[4];
  }
}

// Waiting texts go back in the order they began to wait: those of a family still banned stay,
// and when cmdq refuses one (full), it and all after it wait for the next release.
TEST(KlineWaits, ReleaseKeepsTheOrderAndWhatIsStillBanned) {
  market::KlineWaits waits;
  const std::pair<const char*, Family> texts[] = {{"KLINE,F,A,1m,5", Family::Futures},
                                                  {"KLINE,S,B,1m,5", Family::Spot},
                                                  {"KLINE,D,C,1m,5", Family::Delivery},
                                                  {"KLINE,S,D,1m,5", Family::Spot},
                                                  {"KLINE,S,E,1m,5", Family::Spot}};
  for (const auto& [text, family] : texts) ASSERT_TRUE(waits.add({text, family, "m"}).waits);
  EXPECT_FALSE(waits.add({"KLINE,S,B,1m,5", Family::Spot, "m"}).waits);

  std::vector<std::string> queued;
  size_t room = 2;
  const auto enqueue = [&](const std::string& text) {
    if (queued.size() >= room) return false;
    queued.push_back(text);
    return true;
  };
  const auto spotOnly = [](Family f) { return f == Family::Spot; };
  waits.release(spotOnly, enqueue);
  EXPECT_EQ(queued, (std::vector<std::string>{"KLINE,S,B,1m,5", "KLINE,S,D,1m,5"}));
  EXPECT_EQ(waits.size(), 3u);
  room = 10;
  waits.release([](Family) { return true; }, enqueue);
  EXPECT_EQ(queued, (std::vector<std::string>{"KLINE,S,B,1m,5", "KLINE,S,D,1m,5", "KLINE,F,A,1m,5",
                                              "KLINE,D,C,1m,5", "KLINE,S,E,1m,5"}));
  EXPECT_EQ(waits.size(), 0u);
}

TEST(CoinMargined, PatternsOnTheUpperCasedSymbol) {
  struct Case {
    const char* symbol;
    bool expected;
  };
  for (auto c : {Case{"BTCUSD_PERP", true}, Case{"btcusd_perp", true}, Case{"BTCUSD_250627", true},
                 Case{"BTCUSD_25062", true}, Case{"BTCUSD", true}, Case{"bTcUsD", true},
                 Case{"USDUSD", true}, Case{"BTCUSDT", false}, Case{"BTCUSD_2506", false},
                 Case{"BTCUSD_2506271", false}, Case{"BTCUSD_PERP1", false}, Case{"USD", false},
                 Case{"USD_PERP", false}, Case{"BTC1USD", false}, Case{"BTCUSD_25062A", false},
                 Case{"", false}, Case{"BTC_USD", false}, Case{"ÄBCUSD", false}}) {
    EXPECT_EQ(IsCoinMarginedSymbol(c.symbol), c.expected) << c.symbol;
  }
}

TEST(SymbolTokens, TagAndSymbolFromUnderscoreParts) {
  struct Case {
    const char* token;
    bool found;
    const char* tag;
    const char* symbol;
  };
  for (auto c :
       {Case{"S_BTCUSDT", true, "S", "BTCUSDT"}, Case{"D_BTCUSD_PERP", true, "D", "BTCUSD_PERP"},
        Case{"D_BTCUSD_250627", true, "D", "BTCUSD_250627"}, Case{"F_A_B_C", true, "F", "A"},
        Case{"S_", true, "S", ""}, Case{"_X", true, "", "X"}, Case{"S", false, "", ""},
        Case{"", false, "", ""}}) {
    auto t = splitSymbolToken(c.token);
    ASSERT_EQ(t.has_value(), c.found) << c.token;
    if (t) {
      EXPECT_EQ(t->tag, c.tag) << c.token;
      EXPECT_EQ(t->symbol, c.symbol) << c.token;
    }
  }
}

TEST(PairList, RewrittenWithExactlyTheSevenKeys) {
  auto json = rewritePairs(
      R"([{"quote":"USDT","id":351637150141315861,"symbol":"BNBBTC","base":"BNB",)"
      R"("isMarginTrade":true,"isBuyAllowed":true,"isSellAllowed":false,"extra":[1,2]},)"
      R"({"symbol":"A\"B\\C\n\u0001é"},{"ID":7,"Symbol":"X","isBuyAllowed":null,"id":null}])");
  ASSERT_TRUE(json.ok()) << json.error();
  EXPECT_EQ(*json, R"([{"id":351637150141315861,"symbol":"BNBBTC","base":"BNB","quote":"USDT",)"
                   R"("isMarginTrade":true,"isBuyAllowed":true,"isSellAllowed":false},)"
                   R"({"id":0,"symbol":"A\"B\\C\n\u0001é","base":"","quote":"",)"
                   R"("isMarginTrade":false,"isBuyAllowed":false,"isSellAllowed":false},)"
                   R"({"id":0,"symbol":"X","base":"","quote":"","isMarginTrade":false,)"
                   R"("isBuyAllowed":false,"isSellAllowed":false}])");
  EXPECT_EQ(*rewritePairs(" [ ] "), "[]");
  // Not a list, an element that is no record, members of the wrong kind.
  for (const char* bad :
       {"{\"symbol\":\"X\"}", "[1]", "[{", R"([{"id":"7"}])", R"([{"isBuyAllowed":"true"}])",
        R"([{"symbol":["X"]}])", R"([{"id":1.5}])"}) {
    auto out = rewritePairs(bad);
    EXPECT_FALSE(out.ok()) << bad << ": " << out.value();
    EXPECT_EQ(out.error().rfind("invalid pair list: ", 0), 0u) << out.error();
  }
}

TEST(LatestPrice, FirstElementsPriceTextVerbatim) {
  auto one = firstPrice(R"({"symbol":"BTCUSDT","price":"43000.10000000"})");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->value(), "43000.10000000");
  auto list = firstPrice(R"([{"symbol":"BTCUSD_PERP","ps":"BTCUSD","price":"43000.1","time":1},)"
                         R"({"symbol":"X","price":"9"}])");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->value(), "43000.1");
  auto otherCase = firstPrice(R"({"symbol":"BTCUSDT","Price":"1.50"})");
  ASSERT_TRUE(otherCase.ok());
  EXPECT_EQ(otherCase->value(), "1.50");
  for (const char* none : {R"({"symbol":"X"})", R"({"price":null})", "[null]"}) {
    auto out = firstPrice(none);
    ASSERT_TRUE(out.ok()) << none << ": " << out.error();
    EXPECT_EQ(out->value(), "") << none;
  }
  auto empty = firstPrice("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_value());
  // The price is a text: a number, a flag or an object in its place fails the answer.
  for (const char* bad :
       {"[1]", "nope", R"({"price":1.50})", R"([{"price":true}])", R"({"price":{"v":"1"}})"}) {
    EXPECT_FALSE(firstPrice(bad).ok()) << bad;
  }
}

TEST(PriceAndFilterCommands, TokensWithoutAMarketAskNothing) {
  // No exchange clients: only skipped tokens can give a normal reply.
  Context ctx;
  EXPECT_EQ(GetTickerPrice(ctx, {"PRICE", ""}), "CTPPRICE=");
  EXPECT_EQ(GetTickerPrice(ctx, {"PRICE", "X_BTCUSDT.s_BTCUSDT..S.cm_ETHUSDT"}), "CTPPRICE=");
  market::FilterCache filters;
  EXPECT_EQ(GetFilter(ctx, filters, {"FILTER", ""}), "CTP#Filter=");
  EXPECT_EQ(GetFilter(ctx, filters, {"FILTER", "S.X_BTCUSDT..f_BTCUSDT"}), "CTP#Filter=");
}

// Exchange texts placed in the terminal's ","/";"-separated records: numbers must read as
// -?[0-9]+(\.[0-9]+)?, names must hold no separator and no NUL.
TEST(RecordFields, NumbersAndNames) {
  struct Case {
    std::string text;
    bool number;
    bool name;
  } cases[] = {
      {"0", true, true},
      {"43000.50000000", true, true},
      {"-0.1", true, true},
      {"", false, true},
      {"BTCUSDT", false, true},
      {"币安人生", false, true},
      {"1;CM_FAKE,999", false, false},
      {"B,C;D", false, false},
      {"1,5", false, false},
      {std::string("1\0", 2), false, false},
      {"1.", false, true},
      {".1", false, true},
      {"-", false, true},
      {"--1", false, true},
      {"1e-8", false, true},
      {"+1", false, true},
      {"1 ", false, true},
      {"١٢", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(visibleText(c.text));
    EXPECT_EQ(isRecordNumber(c.text), c.number);
    EXPECT_EQ(isRecordName(c.text), c.name);
  }
}

// A kline whose texts would forge records is left out alone; the page still knows the oldest
// open time and whether its newest kline was the one left out.
TEST(KlinePage, AKlineWithATextThatIsNotANumberIsLeftOutAlone) {
  for (const std::string bad : {"1;S_FAKE,9", "1,2", "x", ""}) {
    SCOPED_TRACE(bad);
    std::string body = "[" + klineJson(1000, 1999, "1", "2", "0.5", bad, "9") + "," +
                       klineJson(2000, 2999, "1.5", "2", "1", "1.25", "3") + "," +
                       klineJson(3000, 3999, "1", bad, "1", "1", "3") + "]";
    auto page = parseKlinePage(body);
    ASSERT_TRUE(page.ok()) << page.error();
    ASSERT_EQ(page->size(), 1u);
    EXPECT_EQ(page->at(0).openTime, 2000);
    EXPECT_EQ(page->at(0).ohlcv, "1.5,2,1,1.25,3");
    EXPECT_EQ(page->received(), 3u);
    EXPECT_EQ(page->firstOpenTime(), 1000);
    EXPECT_TRUE(page->newestLeftOut());
  }
}

// Paging over an answer with a bad kline: only that kline is missing from the reply, the
// forming bar is dropped once, and the next page still ends before the oldest kline received.
TEST(KlinePaging, ALeftOutKlineCostsOnlyItself) {
  std::vector<int64_t> endTimes;
  PageRequest request = [&](int64_t, int64_t end) -> Result<std::string> {
    endTimes.push_back(end);
    if (endTimes.size() > 1) return std::string("[]");
    return "[" + klineJson(1000, 1999, "1", "2", "0.5", "1;S_FAKE,9", "9") + "," +
           klineJson(2000, 2999, "1", "2", "0.5", "1.5", "9") + "," +
           klineJson(3000, 3999, "1", "2", "0.5", "1.5", "9") + "]";
  };
  auto list = fetchKlinePages(10, 100'000, request, [](std::chrono::milliseconds) {});
  ASSERT_TRUE(list.ok()) << list.error();
  auto all = list->toVector();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].openTime, 2000);
  EXPECT_EQ(endTimes, (std::vector<int64_t>{100'000, 999}));
}

// An open time of the earliest 64-bit instant has nothing before it: the paging ends there
// instead of asking for an end time one millisecond earlier (which does not exist).
TEST(KlinePaging, AnOpenTimeAtTheEarliestInstantEndsThePaging) {
  constexpr int64_t kEarliest = std::numeric_limits<int64_t>::min();
  std::vector<int64_t> endTimes;
  PageRequest request = [&](int64_t, int64_t end) -> Result<std::string> {
    endTimes.push_back(end);
    return "[" + klineJson(kEarliest, 1999, "1", "2", "0.5", "1.5", "9") + "," +
           klineJson(2000, 2999, "1", "2", "0.5", "1.5", "9") + "," +
           klineJson(3000, 3999, "1", "2", "0.5", "1.5", "9") + "]";
  };
  auto list = fetchKlinePages(10, 100'000, request, [](std::chrono::milliseconds) {});
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(list->size(), 2u);
  EXPECT_EQ(endTimes, std::vector<int64_t>{100'000});
}

// A count above a million klines is cut to a million before paging: the loop ends as for a
// count of 1,000,000 (999,999 klines from 1000 pages) instead of paging for hours.
TEST(KlinePaging, ACountAboveAMillionIsCutToAMillion) {
  const int64_t now = 1'700'000'000'000;
  int calls = 0;
  PageRequest request = [&](int64_t size, int64_t end) -> Result<std::string> {
    if (++calls > 1001) return fail("paged past the cap");
    const int64_t last = std::min(end, now) / 1000 * 1000;
    std::string out(static_cast<size_t>(size) * 64 + 2, '\0');
    char* p = out.data();
    *p++ = '[';
    for (int64_t t = last - (size - 1) * 1000; t <= last; t += 1000) {
      p += std::snprintf(p, 64, "%s[%lld,\"1\",\"2\",\"0.5\",\"1.5\",\"9\",%lld]",
                         t == last - (size - 1) * 1000 ? "" : ",", static_cast<long long>(t),
                         static_cast<long long>(t + 999));
    }
    *p++ = ']';
    out.resize(static_cast<size_t>(p - out.data()));
    return out;
  };
  auto list = fetchKlinePages(INT64_MAX, now, request, [](std::chrono::milliseconds) {});
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(list->size(), 999'999u);
  EXPECT_EQ(calls, 1000);
}
