#include "sim/exchange/market.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "sim/exchange/util.h"

namespace exsim {

namespace {

constexpr int64_t kSec = 1000, kMin = 60 * kSec, kHour = 60 * kMin, kDay = 24 * kHour;
constexpr int64_t kWeekOrigin = 4 * kDay;  // 1970-01-05 was a Monday

const Interval kIntervals[] = {
    {"1s", kSec},       {"1m", kMin},       {"3m", 3 * kMin},  {"5m", 5 * kMin},
    {"15m", 15 * kMin}, {"30m", 30 * kMin}, {"1h", kHour},     {"2h", 2 * kHour},
    {"4h", 4 * kHour},  {"6h", 6 * kHour},  {"8h", 8 * kHour}, {"12h", 12 * kHour},
    {"1d", kDay},       {"3d", 3 * kDay},   {"1w", 7 * kDay},  {"1M", 0},
};

// Civil-date conversions for calendar months.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

int64_t floorDiv(int64_t a, int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

SymbolInfo spot(std::string sym, std::string base, double price, double tick, double minQty,
                double step, double maxQty, double minNotional) {
  SymbolInfo s;
  s.symbol = std::move(sym);
  s.base = std::move(base);
  s.quote = "USDT";
  s.market = Market::Spot;
  s.basePrice = price;
  s.tick = tick;
  s.priceDecimals = 8;
  s.qtyDecimals = 8;
  s.minQty = minQty;
  s.stepQty = step;
  s.maxQty = maxQty;
  s.minNotional = minNotional;
  s.maxNotional = 9000000;
  s.listedMs = 1502928000000;  // 2017-08-17
  s.pair = s.symbol;
  return s;
}

}  // namespace

const Interval* findInterval(std::string_view text, Market m) {
  for (auto& iv : kIntervals)
    if (iv.text == text) {
      if (m != Market::Spot && iv.ms == kSec) return nullptr;  // no 1s on the futures markets
      return &iv;
    }
  return nullptr;
}

MarketData::MarketData(uint64_t seed) : seed_(seed) {
  symbols_.push_back(spot("BTCUSDT", "BTC", 43210.12, 0.01, 0.00001, 0.00001, 9000, 5));
  symbols_.push_back(spot("ETHUSDT", "ETH", 2301.57, 0.01, 0.0001, 0.0001, 9000, 5));
  symbols_.push_back(spot("BNBUSDT", "BNB", 312.4, 0.01, 0.001, 0.001, 9000, 5));
  symbols_.push_back(spot("BETHUSDT", "BETH", 2288.31, 0.01, 0.0001, 0.0001, 9000, 5));
  symbols_.push_back(spot("LTCUSDT", "LTC", 71.85, 0.01, 0.001, 0.001, 90000, 5));
  auto tiny = spot("TINYUSDT", "TINY", 0.0123, 0.0001, 1, 1, 90000000, 1);
  tiny.historyDepth = 100;
  symbols_.push_back(tiny);
  // The exchange lists symbols in other scripts; their stream names are percent-encoded.
  auto meme = spot("币安人生USDT", "币安人生", 0.1523, 0.0001, 1, 1, 9000000, 5);
  meme.marginPair = false;
  symbols_.push_back(meme);

  auto fut = [](std::string sym, std::string base, double price, double tick, int pd,
                double minNotional) {
    SymbolInfo s;
    s.symbol = std::move(sym);
    s.base = std::move(base);
    s.quote = "USDT";
    s.market = Market::Futures;
    s.basePrice = price;
    s.tick = tick;
    s.priceDecimals = pd;
    s.qtyDecimals = 3;
    s.minQty = 0.001;
    s.stepQty = 0.001;
    s.maxQty = 1000;
    s.minNotional = minNotional;
    s.listedMs = 1569398400000;
    s.pair = s.symbol;
    return s;
  };
  symbols_.push_back(fut("BTCUSDT", "BTC", 43225.4, 0.1, 2, 100));
  symbols_.push_back(fut("ETHUSDT", "ETH", 2302.11, 0.01, 2, 20));

  auto del = [](std::string sym, std::string base, double price, double tick, int pd, int cs,
                std::string type, int64_t delivery) {
    SymbolInfo s;
    s.symbol = std::move(sym);
    s.base = std::move(base);
    s.quote = "USD";
    s.market = Market::Delivery;
    s.basePrice = price;
    s.tick = tick;
    s.priceDecimals = pd;
    s.qtyDecimals = 0;
    s.minQty = 1;
    s.stepQty = 1;
    s.maxQty = 1000000;
    s.contractSize = cs;
    s.contractType = std::move(type);
    s.deliveryDate = delivery;
    s.listedMs = 1597042800000;
    s.pair = s.base + "USD";
    return s;
  };
  symbols_.push_back(del("BTCUSD_PERP", "BTC", 43230.1, 0.1, 1, 100, "PERPETUAL", 4133404800000));
  symbols_.push_back(del("ETHUSD_PERP", "ETH", 2302.45, 0.01, 2, 10, "PERPETUAL", 4133404800000));
  symbols_.push_back(
      del("BTCUSD_250627", "BTC", 43610.5, 0.1, 1, 100, "CURRENT_QUARTER", 1751011200000));
}

const SymbolInfo* MarketData::find(Market m, std::string_view symbol) const {
  for (auto& s : symbols_)
    if (s.market == m && s.symbol == symbol) return &s;
  return nullptr;
}

double MarketData::noise(const SymbolInfo& s, uint64_t k) const {
  uint64_t h = seed_ * 0x100000001b3ULL ^ std::hash<std::string>{}(s.symbol) ^
               (static_cast<uint64_t>(s.market) << 56);
  return static_cast<double>(mix64(h ^ mix64(k)) >> 11) / 9007199254740992.0;
}

double MarketData::price(const SymbolInfo& s, int64_t t) const {
  // The same slow swings for every listing of a base asset, so spot and futures move together.
  uint64_t hb = mix64(seed_ ^ std::hash<std::string>{}(s.base));
  double ph1 = (hb & 0xffff) / 65536.0 * 6.283, ph2 = ((hb >> 16) & 0xffff) / 65536.0 * 6.283,
         ph3 = ((hb >> 32) & 0xffff) / 65536.0 * 6.283;
  double x = static_cast<double>(t) / 1000.0;
  double knot = x / 10.0;
  uint64_t k0 = static_cast<uint64_t>(std::floor(knot));
  double f = knot - std::floor(knot);
  SymbolInfo key;  // noise keyed by base asset only
  key.symbol = s.base;
  key.market = Market::Spot;
  double n = (noise(key, k0) * (1 - f) + noise(key, k0 + 1) * f) * 2 - 1;
  double e = 0.04 * std::sin(6.283185 * x / (86400 * 9.3) + ph1) +
             0.015 * std::sin(6.283185 * x / (3600 * 7.7) + ph2) +
             0.004 * std::sin(6.283185 * x / 613 + ph3) + 0.0008 * n;
  double p = s.basePrice * std::exp(e);
  double ticks = std::round(p / s.tick);
  if (ticks < 1) ticks = 1;
  return ticks * s.tick;
}

int64_t MarketData::alignOpen(const Interval& iv, int64_t t) {
  if (iv.ms == 0) {
    int64_t y;
    unsigned m;
    civilFromDays(floorDiv(t, kDay), y, m);
    return daysFromCivil(y, m, 1) * kDay;
  }
  if (iv.ms == 7 * kDay) return floorDiv(t - kWeekOrigin, iv.ms) * iv.ms + kWeekOrigin;
  return floorDiv(t, iv.ms) * iv.ms;
}

int64_t MarketData::nextOpen(const Interval& iv, int64_t open) {
  if (iv.ms == 0) {
    int64_t y;
    unsigned m;
    civilFromDays(floorDiv(open, kDay), y, m);
    if (++m > 12) {
      m = 1;
      ++y;
    }
    return daysFromCivil(y, m, 1) * kDay;
  }
  return open + iv.ms;
}

int64_t MarketData::prevOpen(const Interval& iv, int64_t open) {
  if (iv.ms == 0) return alignOpen(iv, open - 1);
  return open - iv.ms;
}

Kline MarketData::kline(const SymbolInfo& s, const Interval& iv, int64_t open, int64_t now) const {
  Kline k{};
  k.openTime = open;
  int64_t next = nextOpen(iv, open);
  k.closeTime = next - 1;
  int64_t until = std::min(next, now);
  double span = static_cast<double>(next - open);
  double frac = std::clamp(static_cast<double>(until - open) / span, 0.0, 1.0);
  k.open = price(s, open);
  k.close = price(s, until);
  uint64_t key = static_cast<uint64_t>(open) * 31 + static_cast<uint64_t>(span);
  double vol = 0.0005 * std::sqrt(span / kMin) * frac;
  double hi = std::max(k.open, k.close) * (1 + vol * noise(s, key));
  double lo = std::min(k.open, k.close) * (1 - vol * noise(s, key + 1));
  k.high = std::max(std::round(hi / s.tick) * s.tick, std::max(k.open, k.close));
  k.low = std::min(std::max(std::round(lo / s.tick) * s.tick, s.tick), std::min(k.open, k.close));
  double mid = (k.open + k.close) / 2;
  double perMinute = 1e5 / s.basePrice;  // about 100k quote per minute
  if (s.market == Market::Delivery) perMinute = 2000.0 / s.contractSize * 100;
  double v = perMinute * (span / kMin) * frac * (0.5 + noise(s, key + 2));
  if (s.market == Market::Delivery || s.stepQty >= 1) v = std::floor(v);
  k.volume = v;
  k.quoteVolume = s.market == Market::Delivery ? v * s.contractSize / mid : v * mid;
  double taker = 0.3 + 0.4 * noise(s, key + 3);
  k.takerBase = s.market == Market::Delivery ? std::floor(v * taker) : v * taker;
  k.takerQuote = k.quoteVolume * taker;
  k.trades = static_cast<int64_t>(40 * (span / kMin) * frac * (0.5 + noise(s, key + 4))) +
             (frac > 0 ? 1 : 0);
  return k;
}

std::vector<Kline> MarketData::klines(const SymbolInfo& s, const Interval& iv, int limit,
                                      int64_t start, int64_t end, int64_t now) const {
  std::vector<Kline> out;
  if (limit <= 0) return out;
  int64_t latest = alignOpen(iv, now);
  int64_t earliest;
  if (s.historyDepth > 0) {
    earliest = latest;
    for (int i = 1; i < s.historyDepth; ++i) earliest = prevOpen(iv, earliest);
  } else {
    earliest = alignOpen(iv, s.listedMs);
    if (earliest < s.listedMs) earliest = nextOpen(iv, earliest);
  }
  int64_t last = latest;
  if (end >= 0 && end < now) last = alignOpen(iv, end);
  if (last < earliest) return out;
  out.reserve(static_cast<size_t>(limit));
  if (start >= 0) {
    int64_t o = alignOpen(iv, start);
    if (o < start) o = nextOpen(iv, o);
    if (o < earliest) o = earliest;
    for (; o <= last && static_cast<int>(out.size()) < limit; o = nextOpen(iv, o))
      out.push_back(kline(s, iv, o, now));
    return out;
  }
  for (int64_t o = last; o >= earliest && static_cast<int>(out.size()) < limit; o = prevOpen(iv, o))
    out.push_back(kline(s, iv, o, now));
  std::reverse(out.begin(), out.end());
  return out;
}

void MarketData::writeKline(std::string& out, const SymbolInfo& s, const Kline& k) const {
  int pd = s.priceDecimals, qd = s.qtyDecimals;
  int qqd = s.market == Market::Futures ? 5 : 8;  // quote volume
  out += '[';
  out += std::to_string(k.openTime);
  out += ",\"" + dec(k.open, pd) + "\",\"" + dec(k.high, pd) + "\",\"" + dec(k.low, pd) + "\",\"" +
         dec(k.close, pd) + "\",\"" + dec(k.volume, qd) + "\",";
  out += std::to_string(k.closeTime);
  out += ",\"" + dec(k.quoteVolume, qqd) + "\",";
  out += std::to_string(k.trades);
  out += ",\"" + dec(k.takerBase, qd) + "\",\"" + dec(k.takerQuote, qqd) + "\",\"0\"]";
}

}  // namespace exsim
