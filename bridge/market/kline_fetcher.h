// Kline history from the exchange: pages backwards through a market's kline endpoint, at
// most 1000 klines per request, and keeps the raw texts of every kline without a JSON tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/exchange/client.h"
#include "common/result.h"

namespace qex::market {

// One kline as the exchange sent it: the times in milliseconds and the five decimal
// texts (open, high, low, close, volume) joined by "," exactly as received.
struct Kline {
  int64_t openTime = 0;
  int64_t closeTime = 0;
  std::string_view ohlcv;
};

// The klines of one answer, oldest first. The texts live in one buffer per page. A kline
// whose five texts are not all decimal numbers (they go into the terminal's ","-separated
// records) is left out with a log line; the page still knows what the answer held.
class KlinePage {
 public:
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // Klines in the answer, those left out included.
  size_t received() const { return received_; }
  // Open time of the answer's oldest kline, left out or not (0 for an empty answer).
  int64_t firstOpenTime() const { return firstOpenTime_; }
  // Whether the answer's newest kline was left out.
  bool newestLeftOut() const { return newestLeftOut_; }
  Kline at(size_t i) const {
    const Item& it = items_[i];
    return Kline{it.openTime, it.closeTime, std::string_view(text_).substr(it.offset, it.length)};
  }
  void dropNewest(size_t n) { items_.resize(n >= items_.size() ? 0 : items_.size() - n); }
  // Bytes of the "o,h,l,c,v" texts of all klines still held.
  size_t textBytes() const;

 private:
  friend Result<KlinePage> parseKlinePage(std::string& body);
  struct Item {
    int64_t openTime;
    int64_t closeTime;
    uint32_t offset;
    uint32_t length;
  };
  std::string text_;
  std::vector<Item> items_;
  size_t received_ = 0;
  int64_t firstOpenTime_ = 0;
  bool newestLeftOut_ = false;
};

// Parses one kline answer (an array of kline arrays). The body gets padding appended to its
// capacity for the parser; its contents are not changed.
Result<KlinePage> parseKlinePage(std::string& body);

// The gathered klines of a fetch, oldest first.
class KlineList {
 public:
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Calls f(const Kline&) for every kline, oldest first.
  template <typename F>
  void forEach(F&& f) const {
    for (auto page = pages_.rbegin(); page != pages_.rend(); ++page) {
      for (size_t i = 0; i < page->size(); ++i) f(page->at(i));
    }
  }
  std::vector<Kline> toVector() const;

  // A page older than everything held so far.
  void prepend(KlinePage page);
  // Keeps the oldest n klines.
  void cutTo(size_t n);

 private:
  std::vector<KlinePage> pages_;  // newest page first
  size_t count_ = 0;
};

// Asks for one page: at most pageSize klines opening at or before endTimeMs, oldest first.
using PageRequest = std::function<Result<std::string>(int64_t pageSize, int64_t endTimeMs)>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

// The most klines one fetch asks for (a year of one-minute klines is 525,600); a larger limit
// is cut to it, with a log line, before paging.
inline constexpr int64_t kMaxKlineCount = 1'000'000;

// The paging loop shared by the three markets: while more than 2 klines remain, asks for
// min(remaining, 1000) ending at endTime (first nowMs, then just before the oldest kline
// gathered), drops the newest kline of the first page (the bar still forming), pauses 200 ms
// whenever some remain. A failed page fails the whole fetch with "获取K线失败: <error>". The
// limit is first cut to kMaxKlineCount.
Result<KlineList> fetchKlinePages(int64_t limit, int64_t nowMs, const PageRequest& request,
                                  const Sleeper& sleep);

// Appends one kline record per kline, oldest first (see appendKlineRecord).
void appendKlineRecords(std::string& out, const KlineList& klines, std::string_view tag,
                        std::string_view symbol, std::string_view interval, int64_t tzOffset);

class KlineFetcher {
 public:
  KlineFetcher(std::shared_ptr<exchange::Client> spot, std::shared_ptr<exchange::Client> future,
               std::shared_ptr<exchange::Client> delevery);

  Result<KlineList> FetchHistoricalKlines_Spot(const std::string& symbol,
                                               const std::string& interval, int64_t limit) const;
  Result<KlineList> FetchHistoricalKlines_Future(const std::string& symbol,
                                                 const std::string& interval, int64_t limit) const;
  Result<KlineList> FetchHistoricalKlines_Delevery(const std::string& symbol,
                                                   const std::string& interval,
                                                   int64_t limit) const;

  Result<KlineList> Fetch_N_Klines_Spot(const std::string& symbol, const std::string& interval,
                                        int64_t n) const {
    return FetchHistoricalKlines_Spot(symbol, interval, n);
  }
  Result<KlineList> Fetch_N_Klines_Future(const std::string& symbol, const std::string& interval,
                                          int64_t n) const {
    return FetchHistoricalKlines_Future(symbol, interval, n);
  }
  Result<KlineList> Fetch_N_Klines_Delevery(const std::string& symbol, const std::string& interval,
                                            int64_t n) const {
    return FetchHistoricalKlines_Delevery(symbol, interval, n);
  }

  // The pause between pages; 200 ms sleeps unless replaced.
  void setSleeper(Sleeper sleep) { sleep_ = std::move(sleep); }

 private:
  Result<KlineList> fetch(const std::shared_ptr<exchange::Client>& client, std::string_view path,
                          const std::string& symbol, const std::string& interval,
                          int64_t limit) const;

  std::shared_ptr<exchange::Client> Spotclient;
  std::shared_ptr<exchange::Client> Futureclient;
  std::shared_ptr<exchange::Client> Deleveryclient;
  Sleeper sleep_;
};

KlineFetcher NewKlineFetcher(std::shared_ptr<exchange::Client> Spotclient,
                             std::shared_ptr<exchange::Client> Futureclient,
                             std::shared_ptr<exchange::Client> Deleveryclient);

}  // namespace qex::market
