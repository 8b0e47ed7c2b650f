#include "sim/exchange/ledger.h"

#include <cmath>

namespace exsim {

namespace {

constexpr double kSpotFee = 0.001, kFutFee = 0.0004, kDelFee = 0.0005;
constexpr double kCrossMaxDebt = 2.0;     // liabilities up to twice the net value (3x)
constexpr double kIsolatedMaxDebt = 4.0;  // 5x
constexpr double kEps = 1e-12;

qex::Error refused(std::string_view text) {
  return qex::fail(std::string(text));
}

void repay(MarginAsset& m) {
  double pay = std::min(m.free, m.interest);
  m.free -= pay;
  m.interest -= pay;
  pay = std::min(m.free, m.borrowed);
  m.free -= pay;
  m.borrowed -= pay;
}

bool inverse(const SymbolInfo& s) {
  return s.market == Market::Delivery;
}

}  // namespace

Position ContractBook::position(const std::string& symbol, bool isLong) const {
  const auto& book = side(isLong);
  auto it = book.find(symbol);
  return it == book.end() ? Position{} : it->second;
}

void Accounts::reset() {
  *this = Accounts();
  spot = {{"BNB", 50},  {"BTC", 1},    {"ETH", 10},     {"BETH", 2},
          {"LTC", 100}, {"TINY", 800}, {"USDT", 100000}};
  margin["USDT"].free = 10000;
  margin["BTC"].free = 0.5;
  margin["ETH"].free = 0;
  margin["BNB"].free = 0;
  auto pair = [](std::string sym, std::string base, double b, double q) {
    IsolatedPair ip;
    ip.symbol = std::move(sym);
    ip.base = std::move(base);
    ip.quote = "USDT";
    ip.baseAsset.free = b;
    ip.quoteAsset.free = q;
    return ip;
  };
  isolated = {pair("BTCUSDT", "BTC", 0.01, 1000), pair("ETHUSDT", "ETH", 0, 500)};
  futures.wallet = {{"USDT", 10000}, {"BNB", 0}};
  delivery.wallet = {{"BTC", 1}, {"ETH", 10}};
}

const PlacedOrder* Accounts::findOrder(OrderBook book, std::string_view symbol,
                                       std::string_view clientOrderId) const {
  for (const PlacedOrder& o : orders) {
    if (o.book == book && o.symbol == symbol && o.clientOrderId == clientOrderId) return &o;
  }
  return nullptr;
}

IsolatedPair* Accounts::findPair(const std::string& symbol) {
  for (auto& ip : isolated)
    if (ip.symbol == symbol) return &ip;
  return nullptr;
}

double usdtPrice(const MarketData& md, const std::string& asset, int64_t now) {
  if (asset == "USDT" || asset == "USD" || asset == "USDC" || asset == "FDUSD") return 1;
  if (const SymbolInfo* s = md.find(Market::Spot, asset + "USDT")) return md.price(*s, now);
  return 0;
}

Totals crossTotals(const Accounts& a, const MarketData& md, int64_t now) {
  Totals t;
  for (auto& [asset, m] : a.margin) {
    double p = usdtPrice(md, asset, now);
    t.asset += (m.free + m.locked) * p;
    t.liability += (m.borrowed + m.interest) * p;
  }
  return t;
}

Totals pairTotals(const IsolatedPair& ip, const MarketData& md, int64_t now) {
  Totals t;
  double pb = usdtPrice(md, ip.base, now), pq = usdtPrice(md, ip.quote, now);
  t.asset = (ip.baseAsset.free + ip.baseAsset.locked) * pb +
            (ip.quoteAsset.free + ip.quoteAsset.locked) * pq;
  t.liability = (ip.baseAsset.borrowed + ip.baseAsset.interest) * pb +
                (ip.quoteAsset.borrowed + ip.quoteAsset.interest) * pq;
  return t;
}

const std::string& contractMarginAsset(const SymbolInfo& s) {
  return inverse(s) ? s.base : s.quote;
}

double contractNotional(const SymbolInfo& s, double qty, double px) {
  return inverse(s) ? qty * s.contractSize / px : qty * px;
}

double unrealized(const SymbolInfo& s, const Position& p, bool isLong, double px) {
  if (p.amt <= 0) return 0;
  if (inverse(s)) {
    double v = p.amt * s.contractSize * (1 / p.entry - 1 / px);
    return isLong ? v : -v;
  }
  double v = p.amt * (px - p.entry);
  return isLong ? v : -v;
}

double initialMargin(const SymbolInfo& s, const Position& p, double px, int leverage) {
  if (p.amt <= 0) return 0;
  if (inverse(s)) return p.amt * s.contractSize / px / leverage;
  return p.amt * px / leverage;
}

AssetTotals contractTotals(const Accounts& a, const MarketData& md, Market m,
                           const std::string& asset, int64_t now) {
  const ContractBook& book = a.contracts(m);
  AssetTotals t;
  auto it = book.wallet.find(asset);
  t.wallet = it == book.wallet.end() ? 0 : it->second;
  for (auto& s : md.symbols()) {
    if (s.market != m || contractMarginAsset(s) != asset) continue;
    double px = md.price(s, now);
    for (bool isLong : {true, false}) {
      auto p = book.side(isLong).find(s.symbol);
      if (p == book.side(isLong).end()) continue;
      t.im += initialMargin(s, p->second, px, a.leverage);
      t.upnl += unrealized(s, p->second, isLong, px);
    }
  }
  return t;
}

Result<Fill> fillSpot(Accounts& a, const SymbolInfo& s, bool buy, double qty, double px,
                      int64_t now) {
  double& base = a.spot[s.base];
  double& quote = a.spot[s.quote];
  if (buy) {
    if (quote + kEps < qty * px) return refused(refusal::kInsufficientBalance);
    quote -= qty * px;
    base += qty * (1 - kSpotFee);
  } else {
    if (base + kEps < qty) return refused(refusal::kInsufficientBalance);
    base -= qty;
    quote += qty * px * (1 - kSpotFee);
  }
  a.updateTime = now;
  return Fill{buy ? qty * kSpotFee : qty * px * kSpotFee, 0};
}

Result<Fill> fillMargin(Accounts& a, const MarketData& md, const SymbolInfo& s, bool buy,
                        double qty, double px, bool isolated, SideEffect effect, int64_t now) {
  IsolatedPair* ip = nullptr;
  if (isolated) {
    ip = a.findPair(s.symbol);
    if (!ip) return refused(refusal::kNoIsolatedPair);
  }
  auto assetRef = [&](const std::string& name) -> MarginAsset& {
    if (ip) return name == ip->base ? ip->baseAsset : ip->quoteAsset;
    return a.margin[name];
  };
  const std::string& payName = buy ? s.quote : s.base;
  MarginAsset& pay = assetRef(payName);
  MarginAsset& get = assetRef(buy ? s.base : s.quote);
  double need = buy ? qty * px : qty;
  double borrow = 0;
  if (pay.free + kEps < need) {
    if (effect != SideEffect::MarginBuy && effect != SideEffect::AutoBorrowRepay)
      return refused(refusal::kInsufficientBalance);
    borrow = need - pay.free;
    Totals t = ip ? pairTotals(*ip, md, now) : crossTotals(a, md, now);
    double p = usdtPrice(md, payName, now);
    double net = t.asset - t.liability;
    double maxDebt = net * (ip ? kIsolatedMaxDebt : kCrossMaxDebt);
    if (t.liability + borrow * p > maxDebt + kEps) return refused(refusal::kBorrowLimit);
    pay.free += borrow;
    pay.borrowed += borrow;
  }
  pay.free -= need;
  get.free += (buy ? qty : qty * px) * (1 - kSpotFee);
  if (effect == SideEffect::AutoRepay || effect == SideEffect::AutoBorrowRepay) repay(get);
  a.updateTime = now;
  return Fill{buy ? qty * kSpotFee : qty * px * kSpotFee, borrow};
}

Result<int64_t> moveSpotToMargin(Accounts& a, const std::string& asset, double amount,
                                 int64_t now) {
  auto it = a.spot.find(asset);
  if (it == a.spot.end() || it->second + kEps < amount) return refused(refusal::kTransferBalance);
  it->second -= amount;
  a.margin[asset].free += amount;
  a.updateTime = now;
  return a.nextTranId++;
}

Result<int64_t> moveMarginToSpot(Accounts& a, const std::string& asset, double amount,
                                 int64_t now) {
  auto it = a.margin.find(asset);
  if (it == a.margin.end() || it->second.free + kEps < amount)
    return refused(refusal::kTransferBalance);
  it->second.free -= amount;
  a.spot[asset] += amount;
  a.updateTime = now;
  return a.nextTranId++;
}

Result<int64_t> moveIsolated(Accounts& a, const std::string& symbol, const std::string& asset,
                             double amount, bool toSpot, int64_t now) {
  IsolatedPair* ip = a.findPair(symbol);
  if (!ip) return refused(refusal::kNoIsolatedPair);
  if (asset != ip->base && asset != ip->quote) return refused(refusal::kAssetNotInPair);
  MarginAsset& m = asset == ip->base ? ip->baseAsset : ip->quoteAsset;
  if (toSpot) {
    if (m.free + kEps < amount) return refused(refusal::kTransferBalance);
    m.free -= amount;
    a.spot[asset] += amount;
  } else {
    auto it = a.spot.find(asset);
    if (it == a.spot.end() || it->second + kEps < amount) return refused(refusal::kTransferBalance);
    it->second -= amount;
    m.free += amount;
  }
  a.updateTime = now;
  return a.nextTranId++;
}

Result<int64_t> moveIsolatedCross(Accounts& a, const std::string& symbol, const std::string& asset,
                                  double amount, bool toCross, int64_t now) {
  IsolatedPair* ip = a.findPair(symbol);
  if (!ip) return refused(refusal::kNoIsolatedPair);
  if (asset != ip->base && asset != ip->quote) return refused(refusal::kAssetNotInPair);
  MarginAsset& pairAsset = asset == ip->base ? ip->baseAsset : ip->quoteAsset;
  MarginAsset& cross = a.margin[asset];
  MarginAsset& from = toCross ? pairAsset : cross;
  MarginAsset& to = toCross ? cross : pairAsset;
  if (from.free + kEps < amount) return refused(refusal::kTransferBalance);
  from.free -= amount;
  to.free += amount;
  a.updateTime = now;
  return a.nextTranId++;
}

bool isDust(const Accounts& a, const MarketData& md, const std::string& asset, int64_t now) {
  const double btcPx = usdtPrice(md, "BTC", now);
  const auto it = a.spot.find(asset);
  const double px = usdtPrice(md, asset, now);
  return asset != "BNB" && it != a.spot.end() && it->second > kEps && px > 0 &&
         it->second * px / btcPx < 0.001;
}

Result<DustConversion> convertDust(Accounts& a, const MarketData& md,
                                   const std::vector<std::string>& assets, int64_t now) {
  double bnbPx = usdtPrice(md, "BNB", now);
  // All are checked before any moves, so that a refusal changes nothing.
  for (auto& asset : assets) {
    if (!isDust(a, md, asset, now)) return qex::fail("Asset " + asset + " cannot be converted.");
  }
  DustConversion out;
  for (auto& asset : assets) {
    DustItem item;
    item.asset = asset;
    item.amount = a.spot[asset];
    double bnb = item.amount * usdtPrice(md, asset, now) / bnbPx;
    item.charge = bnb * 0.02;
    item.received = bnb - item.charge;
    out.totalCharge += item.charge;
    out.totalReceived += item.received;
    a.spot[asset] = 0;
    a.spot["BNB"] += item.received;
    item.tranId = a.nextTranId++;
    out.items.push_back(std::move(item));
  }
  a.updateTime = now;
  return out;
}

Status fillContract(Accounts& a, const MarketData& md, const SymbolInfo& s, bool buy, bool isLong,
                    double qty, double px, int64_t now) {
  ContractBook& book = a.contracts(s.market);
  const std::string& marginAsset = contractMarginAsset(s);
  double notional = contractNotional(s, qty, px);
  double fee = notional * (inverse(s) ? kDelFee : kFutFee);
  bool opening = buy == isLong;
  if (opening) {
    AssetTotals t = contractTotals(a, md, s.market, marginAsset, now);
    if (notional / a.leverage + fee > t.available() + kEps)
      return refused(refusal::kMarginInsufficient);
    Position& pos = book.side(isLong)[s.symbol];
    // An empty position has no entry price yet; it adds nothing to the cost.
    const double held = pos.amt > kEps ? pos.amt * (inverse(s) ? 1 / pos.entry : pos.entry) : 0;
    double cost = held + qty * (inverse(s) ? 1 / px : px);
    pos.amt += qty;
    pos.entry = inverse(s) ? pos.amt / cost : cost / pos.amt;
    book.wallet[marginAsset] -= fee;
  } else {
    Position held = book.position(s.symbol, isLong);
    if (qty > held.amt + kEps) return refused(refusal::kReduceOnly);
    Position& pos = book.side(isLong)[s.symbol];
    Position part{qty, pos.entry};
    book.wallet[marginAsset] += unrealized(s, part, isLong, px) - fee;
    pos.amt -= qty;
    if (pos.amt < kEps) pos = Position{};
  }
  a.updateTime = now;
  return Status::success();
}

}  // namespace exsim
