// Listed symbols, deterministic price paths and klines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace exsim {

enum class Market { Spot, Futures, Delivery };

struct SymbolInfo {
  std::string symbol, base, quote;
  Market market = Market::Spot;
  double basePrice = 1;
  double tick = 0.01;     // price step
  int priceDecimals = 8;  // decimals of price texts
  int qtyDecimals = 8;    // decimals of quantity texts
  double minQty = 0, maxQty = 0, stepQty = 1;
  double minNotional = 0, maxNotional = 0;
  int contractSize = 0;  // delivery: quote currency per contract
  int historyDepth = 0;  // klines of history per interval; 0 = since listing
  int64_t listedMs = 0;
  int64_t deliveryDate = 4133404800000;
  std::string contractType = "PERPETUAL";
  std::string pair;
  bool marginPair = true;  // listed among the margin pairs
};

struct Interval {
  std::string_view text;
  int64_t ms;  // 0 for the calendar month
};

const Interval* findInterval(std::string_view text, Market m);

struct Kline {
  int64_t openTime, closeTime;
  double open, high, low, close, volume, quoteVolume, takerBase, takerQuote;
  int64_t trades;
};

class MarketData {
 public:
  explicit MarketData(uint64_t seed);

  const SymbolInfo* find(Market m, std::string_view symbol) const;
  const std::vector<SymbolInfo>& symbols() const { return symbols_; }

  // Price on the symbol's tick at time t (ms).
  double price(const SymbolInfo& s, int64_t t) const;

  // Open time of the kline holding t; the next open after `open`.
  static int64_t alignOpen(const Interval& iv, int64_t t);
  static int64_t nextOpen(const Interval& iv, int64_t open);
  static int64_t prevOpen(const Interval& iv, int64_t open);

  Kline kline(const SymbolInfo& s, const Interval& iv, int64_t open, int64_t now) const;

  // Exchange semantics: with start, the oldest from start on; else the newest opening at or
  // before end (or now). Always oldest first; never beyond the forming kline.
  std::vector<Kline> klines(const SymbolInfo& s, const Interval& iv, int limit, int64_t start,
                            int64_t end, int64_t now) const;

  // Appends one kline as the exchange's JSON array.
  void writeKline(std::string& out, const SymbolInfo& s, const Kline& k) const;

  double noise(const SymbolInfo& s, uint64_t k) const;  // uniform in [0,1)

 private:
  uint64_t seed_;
  std::vector<SymbolInfo> symbols_;
};

}  // namespace exsim
