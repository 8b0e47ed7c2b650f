#include "sim/exchange/accounts.h"

#include <cmath>

#include "sim/exchange/sim.h"

namespace exsim {

namespace {

constexpr double kSpotFee = 0.001, kFutFee = 0.0004, kDelFee = 0.0005;
constexpr double kCrossMaxDebt = 2.0;     // liabilities up to twice the net value (3x)
constexpr double kIsolatedMaxDebt = 4.0;  // 5x
constexpr double kEps = 1e-12;

std::string mandatory(std::string_view name) {
  return "Mandatory parameter '" + std::string(name) +
         "' was not sent, was empty/null, or malformed.";
}

HttpResponse ok(std::string body) {
  HttpResponse r;
  r.body = std::move(body);
  return r;
}

HttpResponse insufficient() {
  return errorResponse(400, -2010, "Account has insufficient balance for requested action.");
}

std::string d8(double v) {
  return dec(v, 8);
}

double usdtPrice(Sim& sim, const std::string& asset, int64_t now) {
  if (asset == "USDT" || asset == "USD" || asset == "USDC" || asset == "FDUSD") return 1;
  if (const SymbolInfo* s = sim.market().find(Market::Spot, asset + "USDT"))
    return sim.market().price(*s, now);
  return 0;
}

bool isMultiple(double qty, double step) {
  double n = qty / step;
  return std::fabs(n - std::round(n)) < 1e-6;
}

// Common checks of a market order on the spot symbols; fills `qty` and `px`.
std::optional<HttpResponse> spotOrderArgs(AccountCall& c, const SymbolInfo*& s, bool& buy,
                                          double& qty, double& px) {
  const std::string* sym = c.get("symbol");
  if (!sym || sym->empty()) return errorResponse(400, -1102, mandatory("symbol"));
  const std::string* side = c.get("side");
  if (!side || side->empty()) return errorResponse(400, -1102, mandatory("side"));
  const std::string* type = c.get("type");
  if (!type || type->empty()) return errorResponse(400, -1102, mandatory("type"));
  s = c.sim.market().find(Market::Spot, *sym);
  if (!s) return errorResponse(400, -1121, "Invalid symbol.");
  if (*side != "BUY" && *side != "SELL") return errorResponse(400, -1117, "Invalid side.");
  buy = *side == "BUY";
  if (*type != "MARKET") return errorResponse(400, -1116, "Invalid orderType.");
  px = c.sim.market().price(*s, c.now);
  const std::string* q = c.get("quantity");
  const std::string* qq = c.get("quoteOrderQty");
  if ((!q || q->empty()) && (!qq || qq->empty()))
    return errorResponse(400, -1102,
                         "Param 'quantity' or 'quoteOrderQty' must be sent, but both were "
                         "empty/null!");
  if (q && !q->empty()) {
    if (!parseNumber(*q, qty))
      return errorResponse(400, -1100,
                           "Illegal characters found in parameter 'quantity'; legal range is "
                           "'^([0-9]{1,20})(\\.[0-9]{1,20})?$'.");
    if (decimalsOf(*q) > 8)
      return errorResponse(400, -1111, "Parameter 'quantity' has too much precision.");
    if (qty < s->minQty - kEps || qty > s->maxQty + kEps || !isMultiple(qty, s->stepQty))
      return errorResponse(400, -1013, "Filter failure: LOT_SIZE");
  } else {
    double quote = 0;
    if (!parseNumber(*qq, quote))
      return errorResponse(400, -1100,
                           "Illegal characters found in parameter 'quoteOrderQty'; legal range is "
                           "'^([0-9]{1,20})(\\.[0-9]{1,20})?$'.");
    qty = std::floor(quote / px / s->stepQty + 1e-9) * s->stepQty;
    if (qty < s->minQty - kEps) return errorResponse(400, -1013, "Filter failure: LOT_SIZE");
  }
  if (qty * px < s->minNotional - kEps || qty * px > s->maxNotional)
    return errorResponse(400, -1013, "Filter failure: NOTIONAL");
  if (const std::string* id = c.get("newClientOrderId"); id && id->size() > 36)
    return errorResponse(400, -1100,
                         "Illegal characters found in parameter 'newClientOrderId'; legal range "
                         "is '^[\\.A-Z\\:/a-z0-9_-]{1,36}$'.");
  return std::nullopt;
}

std::string clientId(AccountCall& c) {
  if (const std::string* id = c.get("newClientOrderId"); id && !id->empty()) return *id;
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  uint64_t h = mix64(static_cast<uint64_t>(c.now) ^ (c.sim.accounts().nextOrderId << 20));
  for (int i = 0; i < 22; ++i) {
    out.push_back(kChars[h % 62]);
    h = mix64(h + i);
  }
  return out;
}

// The FULL answer of a filled market order.
std::string fillAnswer(AccountCall& c, const SymbolInfo& s, bool buy, double qty, double px,
                       int64_t orderId, const std::string& cid, const std::string& extra) {
  Accounts& a = c.sim.accounts();
  double fee = buy ? qty * kSpotFee : qty * px * kSpotFee;
  std::string o =
      "{\"symbol\":" + jsonStr(s.symbol) + ",\"orderId\":" + std::to_string(orderId) +
      ",\"orderListId\":-1,\"clientOrderId\":" + jsonStr(cid) +
      ",\"transactTime\":" + std::to_string(c.now) + ",\"price\":\"0.00000000\",\"origQty\":\"" +
      d8(qty) + "\",\"executedQty\":\"" + d8(qty) +
      "\",\"origQuoteOrderQty\":\"0.00000000\",\"cummulativeQuoteQty\":\"" + d8(qty * px) +
      "\",\"status\":\"FILLED\",\"timeInForce\":\"GTC\",\"type\":\"MARKET\","
      "\"side\":\"" +
      (buy ? "BUY" : "SELL") + "\",\"workingTime\":" + std::to_string(c.now) + extra +
      ",\"fills\":[{\"price\":\"" + d8(px) + "\",\"qty\":\"" + d8(qty) + "\",\"commission\":\"" +
      d8(fee) + "\",\"commissionAsset\":" + jsonStr(buy ? s.base : s.quote) +
      ",\"tradeId\":" + std::to_string(a.nextTradeId++) +
      "}],\"selfTradePreventionMode\":\"EXPIRE_MAKER\"}";
  return o;
}

std::string marginAssetJson(const std::string& asset, const MarginAsset& m) {
  return "{\"asset\":" + jsonStr(asset) + ",\"borrowed\":\"" + d8(m.borrowed) + "\",\"free\":\"" +
         d8(m.free) + "\",\"interest\":\"" + d8(m.interest) + "\",\"locked\":\"" + d8(m.locked) +
         "\",\"netAsset\":\"" + d8(m.net()) + "\"}";
}

struct Totals {
  double asset = 0, liability = 0;  // in USDT
};

Totals crossTotals(Sim& sim, int64_t now) {
  Totals t;
  for (auto& [asset, m] : sim.accounts().margin) {
    double p = usdtPrice(sim, asset, now);
    t.asset += (m.free + m.locked) * p;
    t.liability += (m.borrowed + m.interest) * p;
  }
  return t;
}

Totals pairTotals(Sim& sim, const IsolatedPair& ip, int64_t now) {
  Totals t;
  double pb = usdtPrice(sim, ip.base, now), pq = usdtPrice(sim, ip.quote, now);
  t.asset = (ip.baseAsset.free + ip.baseAsset.locked) * pb +
            (ip.quoteAsset.free + ip.quoteAsset.locked) * pq;
  t.liability = (ip.baseAsset.borrowed + ip.baseAsset.interest) * pb +
                (ip.quoteAsset.borrowed + ip.quoteAsset.interest) * pq;
  return t;
}

std::string level(const Totals& t) {
  return t.liability > kEps ? d8(t.asset / t.liability) : "999.00000000";
}

IsolatedPair* findPair(Accounts& a, const std::string& symbol) {
  for (auto& ip : a.isolated)
    if (ip.symbol == symbol) return &ip;
  return nullptr;
}

void repay(MarginAsset& m) {
  double pay = std::min(m.free, m.interest);
  m.free -= pay;
  m.interest -= pay;
  pay = std::min(m.free, m.borrowed);
  m.free -= pay;
  m.borrowed -= pay;
}

// Futures and delivery position book-keeping, shared by both markets.
struct FutSide {
  std::map<std::string, double>& wallet;
  std::map<std::string, Position>& longs;
  std::map<std::string, Position>& shorts;
};

double unrealized(const SymbolInfo& s, const Position& p, bool isLong, double px) {
  if (p.amt <= 0) return 0;
  if (s.market == Market::Delivery) {
    double v = p.amt * s.contractSize * (1 / p.entry - 1 / px);
    return isLong ? v : -v;
  }
  double v = p.amt * (px - p.entry);
  return isLong ? v : -v;
}

double initialMargin(const SymbolInfo& s, const Position& p, double px, int lev) {
  if (p.amt <= 0) return 0;
  if (s.market == Market::Delivery) return p.amt * s.contractSize / px / lev;
  return p.amt * px / lev;
}

// Wallet, margin in use and unrealised profit of one margin asset.
struct AssetTotals {
  double wallet = 0, im = 0, upnl = 0;
  double available() const { return std::max(0.0, wallet + upnl - im); }
};

AssetTotals assetTotals(Sim& sim, Market m, const std::string& asset, int64_t now) {
  Accounts& a = sim.accounts();
  AssetTotals t;
  auto& wallet = m == Market::Futures ? a.futWallet : a.delWallet;
  auto it = wallet.find(asset);
  t.wallet = it == wallet.end() ? 0 : it->second;
  for (auto& s : sim.market().symbols()) {
    if (s.market != m) continue;
    std::string marginAsset = m == Market::Futures ? s.quote : s.base;
    if (marginAsset != asset) continue;
    double px = sim.market().price(s, now);
    auto& L = m == Market::Futures ? a.futLong : a.delLong;
    auto& S = m == Market::Futures ? a.futShort : a.delShort;
    for (auto* book : {&L, &S}) {
      auto p = book->find(s.symbol);
      if (p == book->end()) continue;
      t.im += initialMargin(s, p->second, px, a.leverage);
      t.upnl += unrealized(s, p->second, book == &L, px);
    }
  }
  return t;
}

HttpResponse futOrder(AccountCall& c, Market m) {
  Accounts& a = c.sim.accounts();
  const std::string* sym = c.get("symbol");
  if (!sym || sym->empty()) return errorResponse(400, -1102, mandatory("symbol"));
  const std::string* side = c.get("side");
  if (!side || side->empty()) return errorResponse(400, -1102, mandatory("side"));
  const std::string* type = c.get("type");
  if (!type || type->empty()) return errorResponse(400, -1102, mandatory("type"));
  const SymbolInfo* s = c.sim.market().find(m, *sym);
  if (!s) return errorResponse(400, -1121, "Invalid symbol.");
  if (*side != "BUY" && *side != "SELL") return errorResponse(400, -1117, "Invalid side.");
  if (*type != "MARKET") return errorResponse(400, -1116, "Invalid orderType.");
  const std::string* rt = c.get("newOrderRespType");
  if (rt && !rt->empty() && *rt != "ACK" && *rt != "RESULT")
    return errorResponse(400, -1116, "Invalid newOrderRespType.");
  const std::string* q = c.get("quantity");
  if (!q || q->empty()) return errorResponse(400, -1102, mandatory("quantity"));
  double qty = 0;
  if (!parseNumber(*q, qty))
    return errorResponse(400, -1100,
                         "Illegal characters found in parameter 'quantity'; legal range is "
                         "'^([0-9]{1,20})(\\.[0-9]{1,20})?$'.");
  if (qty <= 0) return errorResponse(400, -4003, "Quantity less than or equal to zero.");
  if (decimalsOf(*q) > s->qtyDecimals || !isMultiple(qty, s->stepQty))
    return errorResponse(400, -1111, "Precision is over the maximum defined for this asset.");
  if (qty < s->minQty - kEps) return errorResponse(400, -4003, "Quantity less than minimum.");
  if (qty > s->maxQty + kEps)
    return errorResponse(400, -4005, "Quantity greater than max quantity.");
  const std::string* ps = c.get("positionSide");
  std::string posSide = ps && !ps->empty() ? *ps : "BOTH";
  if (posSide != "LONG" && posSide != "SHORT") {
    if (posSide == "BOTH")
      return errorResponse(400, -4061, "Order's position side does not match user's setting.");
    return errorResponse(400, -4003, "Invalid positionSide.");  // unreachable for real clients
  }
  bool buy = *side == "BUY", isLong = posSide == "LONG";
  bool opening = buy == isLong;
  double px = c.sim.market().price(*s, c.now);
  auto& wallet = m == Market::Futures ? a.futWallet : a.delWallet;
  auto& book =
      m == Market::Futures ? (isLong ? a.futLong : a.futShort) : (isLong ? a.delLong : a.delShort);
  std::string marginAsset = m == Market::Futures ? s->quote : s->base;
  double notional = m == Market::Delivery ? qty * s->contractSize / px : qty * px;
  double fee = notional * (m == Market::Futures ? kFutFee : kDelFee);
  Position& pos = book[s->symbol];
  if (opening) {
    if (m == Market::Futures && notional < s->minNotional - kEps)
      return errorResponse(400, -4164,
                           "Order's notional must be no smaller than " + dec(s->minNotional, 0) +
                               " (unless you choose reduce only).");
    AssetTotals t = assetTotals(c.sim, m, marginAsset, c.now);
    if (notional / a.leverage + fee > t.available() + kEps)
      return errorResponse(400, -2019, "Margin is insufficient.");
    // An empty position has no entry price yet; it adds nothing to the cost.
    const double held =
        pos.amt > kEps ? pos.amt * (m == Market::Delivery ? 1 / pos.entry : pos.entry) : 0;
    double cost = held + qty * (m == Market::Delivery ? 1 / px : px);
    pos.amt += qty;
    pos.entry = m == Market::Delivery ? pos.amt / cost : cost / pos.amt;
    wallet[marginAsset] -= fee;
  } else {
    if (qty > pos.amt + kEps) return errorResponse(400, -2022, "ReduceOnly Order is rejected.");
    Position part{qty, pos.entry};
    wallet[marginAsset] += unrealized(*s, part, isLong, px) - fee;
    pos.amt -= qty;
    if (pos.amt < kEps) pos = Position{};
  }
  a.updateTime = c.now;
  int64_t id = a.nextOrderId++;
  bool result = rt && *rt == "RESULT";
  int pd = s->priceDecimals, qd = s->qtyDecimals;
  std::string o = "{\"orderId\":" + std::to_string(id) + ",\"symbol\":" + jsonStr(s->symbol);
  if (m == Market::Delivery) o += ",\"pair\":" + jsonStr(s->pair);
  o += std::string(",\"status\":\"") + (result ? "FILLED" : "NEW") +
       "\",\"clientOrderId\":" + jsonStr(clientId(c)) + ",\"price\":\"" + dec(0, pd) +
       "\",\"avgPrice\":\"" + (result ? dec(px, pd) : dec(0, pd)) + "\",\"origQty\":\"" +
       dec(qty, qd) + "\",\"executedQty\":\"" + dec(result ? qty : 0, qd) + "\",\"cumQty\":\"" +
       dec(result ? qty : 0, qd) + "\"";
  if (m == Market::Futures)
    o += ",\"cumQuote\":\"" + dec(result ? notional : 0, 5) + "\"";
  else
    o += ",\"cumBase\":\"" + dec(result ? notional : 0, 8) + "\"";
  o += ",\"timeInForce\":\"GTC\",\"type\":\"MARKET\",\"reduceOnly\":" +
       std::string(opening ? "false" : "true") +
       ",\"closePosition\":false,\"side\":" + jsonStr(*side) +
       ",\"positionSide\":" + jsonStr(posSide) + ",\"stopPrice\":\"" + dec(0, pd) +
       "\",\"workingType\":\"CONTRACT_PRICE\",\"priceProtect\":false,\"origType\":\"MARKET\","
       "\"priceMatch\":\"NONE\",\"selfTradePreventionMode\":\"NONE\",\"goodTillDate\":0,"
       "\"updateTime\":" +
       std::to_string(c.now) + "}";
  return ok(std::move(o));
}

}  // namespace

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
  futWallet = {{"USDT", 10000}, {"BNB", 0}};
  delWallet = {{"BTC", 1}, {"ETH", 10}};
}

HttpResponse spotAccount(AccountCall& c) {
  Accounts& a = c.sim.accounts();
  std::string o =
      "{\"makerCommission\":10,\"takerCommission\":10,\"buyerCommission\":0,"
      "\"sellerCommission\":0,\"commissionRates\":{\"maker\":\"0.00100000\",\"taker\":"
      "\"0.00100000\",\"buyer\":\"0.00000000\",\"seller\":\"0.00000000\"},\"canTrade\":true,"
      "\"canWithdraw\":true,\"canDeposit\":true,\"brokered\":false,"
      "\"requireSelfTradePrevention\":false,\"preventSor\":false,\"updateTime\":" +
      std::to_string(a.updateTime) + ",\"accountType\":\"SPOT\",\"balances\":[";
  bool first = true;
  for (auto& [asset, free] : a.spot) {
    if (!first) o += ',';
    first = false;
    o += "{\"asset\":" + jsonStr(asset) + ",\"free\":\"" + d8(free) +
         "\",\"locked\":\"0.00000000\"}";
  }
  o += "],\"permissions\":[\"SPOT\"],\"uid\":354937868}";
  return ok(std::move(o));
}

HttpResponse spotOrder(AccountCall& c) {
  const SymbolInfo* s = nullptr;
  bool buy = false;
  double qty = 0, px = 0;
  if (auto bad = spotOrderArgs(c, s, buy, qty, px)) return *bad;
  Accounts& a = c.sim.accounts();
  double& base = a.spot[s->base];
  double& quote = a.spot[s->quote];
  if (buy) {
    if (quote + kEps < qty * px) return insufficient();
    quote -= qty * px;
    base += qty * (1 - kSpotFee);
  } else {
    if (base + kEps < qty) return insufficient();
    base -= qty;
    quote += qty * px * (1 - kSpotFee);
  }
  a.updateTime = c.now;
  return ok(fillAnswer(c, *s, buy, qty, px, a.nextOrderId++, clientId(c), ""));
}

HttpResponse marginOrder(AccountCall& c) {
  const SymbolInfo* s = nullptr;
  bool buy = false;
  double qty = 0, px = 0;
  if (auto bad = spotOrderArgs(c, s, buy, qty, px)) return *bad;
  Accounts& a = c.sim.accounts();
  const std::string* isoText = c.get("isIsolated");
  std::string iso = isoText ? upper(*isoText) : "FALSE";
  if (iso != "TRUE" && iso != "FALSE")
    return errorResponse(400, -1100, "Illegal characters found in parameter 'isIsolated'.");
  bool isolated = iso == "TRUE";
  const std::string* se = c.get("sideEffectType");
  std::string effect = se && !se->empty() ? *se : "NO_SIDE_EFFECT";
  if (effect != "NO_SIDE_EFFECT" && effect != "MARGIN_BUY" && effect != "AUTO_REPAY" &&
      effect != "AUTO_BORROW_REPAY")
    return errorResponse(400, -1100, "Illegal characters found in parameter 'sideEffectType'.");
  IsolatedPair* ip = nullptr;
  if (isolated) {
    ip = findPair(a, s->symbol);
    if (!ip) return errorResponse(400, -11001, "Isolated margin account does not exist.");
  }
  auto assetRef = [&](const std::string& name) -> MarginAsset& {
    if (ip) return name == ip->base ? ip->baseAsset : ip->quoteAsset;
    return a.margin[name];
  };
  const std::string& payName = buy ? s->quote : s->base;
  const std::string& getName = buy ? s->base : s->quote;
  MarginAsset& pay = assetRef(payName);
  MarginAsset& get = assetRef(getName);
  double need = buy ? qty * px : qty;
  double borrow = 0;
  if (pay.free + kEps < need) {
    if (effect != "MARGIN_BUY" && effect != "AUTO_BORROW_REPAY") return insufficient();
    borrow = need - pay.free;
    Totals t = ip ? pairTotals(c.sim, *ip, c.now) : crossTotals(c.sim, c.now);
    double p = usdtPrice(c.sim, payName, c.now);
    double net = t.asset - t.liability;
    double maxDebt = net * (ip ? kIsolatedMaxDebt : kCrossMaxDebt);
    if (t.liability + borrow * p > maxDebt + kEps)
      return errorResponse(400, -3006, "Your borrow amount has exceed maximum borrow amount.");
    pay.free += borrow;
    pay.borrowed += borrow;
  }
  pay.free -= need;
  get.free += (buy ? qty : qty * px) * (1 - kSpotFee);
  if (effect == "AUTO_REPAY" || effect == "AUTO_BORROW_REPAY") repay(get);
  a.updateTime = c.now;
  std::string extra = std::string(",\"isIsolated\":") + (isolated ? "true" : "false");
  if (borrow > 0)
    extra += ",\"marginBuyBorrowAsset\":" + jsonStr(payName) + ",\"marginBuyBorrowAmount\":\"" +
             d8(borrow) + "\"";
  return ok(fillAnswer(c, *s, buy, qty, px, a.nextOrderId++, clientId(c), extra));
}

HttpResponse marginAccount(AccountCall& c) {
  Accounts& a = c.sim.accounts();
  Totals t = crossTotals(c.sim, c.now);
  double btc = usdtPrice(c.sim, "BTC", c.now);
  std::string o = "{\"created\":true,\"borrowEnabled\":true,\"marginLevel\":\"" + level(t) +
                  "\",\"collateralMarginLevel\":\"" + level(t) + "\",\"totalAssetOfBtc\":\"" +
                  d8(t.asset / btc) + "\",\"totalLiabilityOfBtc\":\"" + d8(t.liability / btc) +
                  "\",\"totalNetAssetOfBtc\":\"" + d8((t.asset - t.liability) / btc) +
                  "\",\"TotalCollateralValueInUSDT\":\"" + d8(t.asset) +
                  "\",\"totalOpenOrderLossInUSDT\":\"0.00000000\",\"tradeEnabled\":true,"
                  "\"transferInEnabled\":true,\"transferOutEnabled\":true,\"accountType\":"
                  "\"MARGIN_1\",\"userAssets\":[";
  bool first = true;
  for (auto& [asset, m] : a.margin) {
    if (!first) o += ',';
    first = false;
    o += marginAssetJson(asset, m);
  }
  return ok(o + "]}");
}

HttpResponse isolatedAccount(AccountCall& c) {
  Accounts& a = c.sim.accounts();
  double btc = usdtPrice(c.sim, "BTC", c.now);
  const std::string* symbols = c.get("symbols");
  Totals all;
  std::string list;
  for (auto& ip : a.isolated) {
    if (symbols && !symbols->empty() && symbols->find(ip.symbol) == std::string::npos) continue;
    Totals t = pairTotals(c.sim, ip, c.now);
    all.asset += t.asset;
    all.liability += t.liability;
    auto assetJson = [&](const std::string& name, const MarginAsset& m) {
      double p = usdtPrice(c.sim, name, c.now);
      return "{\"asset\":" + jsonStr(name) + ",\"borrowEnabled\":true,\"borrowed\":\"" +
             d8(m.borrowed) + "\",\"free\":\"" + d8(m.free) + "\",\"interest\":\"" +
             d8(m.interest) + "\",\"locked\":\"" + d8(m.locked) + "\",\"netAsset\":\"" +
             d8(m.net()) + "\",\"netAssetOfBtc\":\"" + d8(m.net() * p / btc) +
             "\",\"repayEnabled\":true,\"totalAsset\":\"" + d8(m.free + m.locked) + "\"}";
    };
    if (!list.empty()) list += ',';
    list += "{\"baseAsset\":" + assetJson(ip.base, ip.baseAsset) +
            ",\"quoteAsset\":" + assetJson(ip.quote, ip.quoteAsset) +
            ",\"symbol\":" + jsonStr(ip.symbol) +
            ",\"isolatedCreated\":true,\"enabled\":true,\"marginLevel\":\"" + level(t) +
            "\",\"marginLevelStatus\":\"EXCESSIVE\",\"marginRatio\":\"5.00000000\","
            "\"indexPrice\":\"" +
            d8(usdtPrice(c.sim, ip.base, c.now)) +
            "\",\"liquidatePrice\":\"0.00000000\",\"liquidateRate\":\"0.00000000\","
            "\"tradeEnabled\":true}";
  }
  return ok("{\"assets\":[" + list + "],\"totalAssetOfBtc\":\"" + d8(all.asset / btc) +
            "\",\"totalLiabilityOfBtc\":\"" + d8(all.liability / btc) +
            "\",\"totalNetAssetOfBtc\":\"" + d8((all.asset - all.liability) / btc) + "\"}");
}

HttpResponse walletBalance(AccountCall& c) {
  Accounts& a = c.sim.accounts();
  const std::string* qa = c.get("quoteAsset");
  std::string quote = qa && !qa->empty() ? *qa : "BTC";
  double qp = usdtPrice(c.sim, quote, c.now);
  if (qp <= 0)
    return errorResponse(400, -1100, "Illegal characters found in parameter 'quoteAsset'.");
  double spot = 0;
  for (auto& [asset, v] : a.spot) spot += v * usdtPrice(c.sim, asset, c.now);
  Totals cross = crossTotals(c.sim, c.now);
  double iso = 0;
  for (auto& ip : a.isolated) {
    Totals t = pairTotals(c.sim, ip, c.now);
    iso += t.asset - t.liability;
  }
  double fut = 0, del = 0;
  for (auto& [asset, v] : a.futWallet) fut += v * usdtPrice(c.sim, asset, c.now);
  for (auto& [asset, v] : a.delWallet) del += v * usdtPrice(c.sim, asset, c.now);
  struct W {
    const char* name;
    double usdt;
  } ws[] = {{"Spot", spot},
            {"Funding", 0},
            {"Cross Margin", cross.asset - cross.liability},
            {"Isolated Margin", iso},
            {"USD\xe2\x93\x88-M Futures", fut},
            {"COIN-M Futures", del},
            {"Earn", 0},
            {"Options", 0},
            {"Trading Bots", 0}};
  std::string o = "[";
  for (auto& w : ws) {
    if (o.size() > 1) o += ',';
    o += "{\"activate\":true,\"balance\":\"" + d8(w.usdt / qp) +
         "\",\"walletName\":" + jsonStr(w.name) + "}";
  }
  return ok(o + "]");
}

HttpResponse dust(AccountCall& c) {
  Accounts& a = c.sim.accounts();
  std::vector<std::string> assets;
  for (auto& kv : c.p)
    if (kv.first == "asset") assets.push_back(kv.second);
  if (assets.empty() || assets[0].empty()) return errorResponse(400, -1102, mandatory("asset"));
  double bnbPx = usdtPrice(c.sim, "BNB", c.now), btcPx = usdtPrice(c.sim, "BTC", c.now);
  // Check all first so that a refusal changes nothing.
  for (auto& asset : assets) {
    auto it = a.spot.find(asset);
    double px = usdtPrice(c.sim, asset, c.now);
    if (asset == "BNB" || it == a.spot.end() || it->second <= kEps || px <= 0 ||
        it->second * px / btcPx >= 0.001)
      return errorResponse(400, -32110, "Asset " + asset + " cannot be converted.");
  }
  double totalCharge = 0, totalGot = 0;
  std::string results;
  for (auto& asset : assets) {
    double amount = a.spot[asset];
    double bnb = amount * usdtPrice(c.sim, asset, c.now) / bnbPx;
    double charge = bnb * 0.02;
    totalCharge += charge;
    totalGot += bnb - charge;
    a.spot[asset] = 0;
    a.spot["BNB"] += bnb - charge;
    if (!results.empty()) results += ',';
    results += "{\"amount\":\"" + d8(amount) + "\",\"fromAsset\":" + jsonStr(asset) +
               ",\"operateTime\":" + std::to_string(c.now) + ",\"serviceChargeAmount\":\"" +
               d8(charge) + "\",\"tranId\":" + std::to_string(a.nextTranId++) +
               ",\"transferedAmount\":\"" + d8(bnb - charge) + "\"}";
  }
  a.updateTime = c.now;
  return ok("{\"totalServiceCharge\":\"" + d8(totalCharge) + "\",\"totalTransfered\":\"" +
            d8(totalGot) + "\",\"transferResult\":[" + results + "]}");
}

namespace {
std::optional<HttpResponse> amountArg(AccountCall& c, std::string& asset, double& amount) {
  const std::string* as = c.get("asset");
  if (!as || as->empty()) return errorResponse(400, -1102, mandatory("asset"));
  const std::string* am = c.get("amount");
  if (!am || am->empty()) return errorResponse(400, -1102, mandatory("amount"));
  if (!parseNumber(*am, amount))
    return errorResponse(400, -1100,
                         "Illegal characters found in parameter 'amount'; legal range is "
                         "'^([0-9]{1,20})(\\.[0-9]{1,20})?$'.");
  if (amount <= 0) return errorResponse(400, -3022, "Invalid amount.");
  asset = *as;
  return std::nullopt;
}
}  // namespace

HttpResponse marginTransfer(AccountCall& c) {
  Accounts& a = c.sim.accounts();
  std::string asset;
  double amount = 0;
  if (auto bad = amountArg(c, asset, amount)) return *bad;
  const std::string* type = c.get("type");
  if (!type || type->empty()) return errorResponse(400, -1102, mandatory("type"));
  if (*type == "1") {
    auto it = a.spot.find(asset);
    if (it == a.spot.end() || it->second + kEps < amount)
      return errorResponse(400, -3041, "Balance is not enough");
    it->second -= amount;
    a.margin[asset].free += amount;
  } else if (*type == "2") {
    auto it = a.margin.find(asset);
    if (it == a.margin.end() || it->second.free + kEps < amount)
      return errorResponse(400, -3041, "Balance is not enough");
    it->second.free -= amount;
    a.spot[asset] += amount;
  } else {
    return errorResponse(400, -1100, "Illegal characters found in parameter 'type'.");
  }
  a.updateTime = c.now;
  return ok("{\"tranId\":" + std::to_string(a.nextTranId++) + "}");
}

HttpResponse isolatedTransfer(AccountCall& c) {
  Accounts& a = c.sim.accounts();
  std::string asset;
  double amount = 0;
  if (auto bad = amountArg(c, asset, amount)) return *bad;
  const std::string* sym = c.get("symbol");
  if (!sym || sym->empty()) return errorResponse(400, -1102, mandatory("symbol"));
  const std::string* from = c.get("transFrom");
  if (!from || from->empty()) return errorResponse(400, -1102, mandatory("transFrom"));
  const std::string* to = c.get("transTo");
  if (!to || to->empty()) return errorResponse(400, -1102, mandatory("transTo"));
  std::string f = upper(*from), t = upper(*to);
  bool toSpot = f == "ISOLATED_MARGIN" && t == "SPOT";
  bool toIso = f == "SPOT" && t == "ISOLATED_MARGIN";
  if (!toSpot && !toIso)
    return errorResponse(400, -1100, "Illegal characters found in parameter 'transFrom'.");
  IsolatedPair* ip = findPair(a, *sym);
  if (!ip) return errorResponse(400, -11001, "Isolated margin account does not exist.");
  if (asset != ip->base && asset != ip->quote)
    return errorResponse(400, -11008, "Asset is not in the isolated margin pair.");
  MarginAsset& m = asset == ip->base ? ip->baseAsset : ip->quoteAsset;
  if (toSpot) {
    if (m.free + kEps < amount) return errorResponse(400, -3041, "Balance is not enough");
    m.free -= amount;
    a.spot[asset] += amount;
  } else {
    auto it = a.spot.find(asset);
    if (it == a.spot.end() || it->second + kEps < amount)
      return errorResponse(400, -3041, "Balance is not enough");
    it->second -= amount;
    m.free += amount;
  }
  a.updateTime = c.now;
  return ok("{\"tranId\":" + std::to_string(a.nextTranId++) + "}");
}

HttpResponse futuresOrder(AccountCall& c) {
  return futOrder(c, Market::Futures);
}
HttpResponse deliveryOrder(AccountCall& c) {
  return futOrder(c, Market::Delivery);
}

HttpResponse positionMode(AccountCall&) {
  return ok("{\"dualSidePosition\":true}");
}

HttpResponse futuresAccount(AccountCall& c) {
  Accounts& a = c.sim.accounts();
  std::string assets;
  double tw = 0, tu = 0, tim = 0, tavail = 0;
  for (auto& [asset, wallet] : a.futWallet) {
    AssetTotals t = assetTotals(c.sim, Market::Futures, asset, c.now);
    double p = usdtPrice(c.sim, asset, c.now);
    tw += t.wallet * p;
    tu += t.upnl * p;
    tim += t.im * p;
    tavail += t.available() * p;
    if (!assets.empty()) assets += ',';
    assets += "{\"asset\":" + jsonStr(asset) + ",\"walletBalance\":\"" + d8(t.wallet) +
              "\",\"unrealizedProfit\":\"" + d8(t.upnl) + "\",\"marginBalance\":\"" +
              d8(t.wallet + t.upnl) + "\",\"maintMargin\":\"" + d8(t.im / 5) +
              "\",\"initialMargin\":\"" + d8(t.im) + "\",\"positionInitialMargin\":\"" + d8(t.im) +
              "\",\"openOrderInitialMargin\":\"0.00000000\",\"crossWalletBalance\":\"" +
              d8(t.wallet) + "\",\"crossUnPnl\":\"" + d8(t.upnl) + "\",\"availableBalance\":\"" +
              d8(t.available()) + "\",\"maxWithdrawAmount\":\"" +
              d8(std::min(t.wallet, t.available())) +
              "\",\"marginAvailable\":true,\"updateTime\":" + std::to_string(a.updateTime) + "}";
  }
  std::string positions;
  for (auto& s : c.sim.market().symbols()) {
    if (s.market != Market::Futures) continue;
    double px = c.sim.market().price(s, c.now);
    for (const char* side : {"BOTH", "LONG", "SHORT"}) {
      Position p;
      bool isLong = side[0] == 'L';
      if (side[0] != 'B') {
        auto& book = isLong ? a.futLong : a.futShort;
        if (auto it = book.find(s.symbol); it != book.end()) p = it->second;
      }
      double amt = isLong ? p.amt : -p.amt, im = initialMargin(s, p, px, a.leverage);
      if (!positions.empty()) positions += ',';
      positions +=
          "{\"symbol\":" + jsonStr(s.symbol) + ",\"initialMargin\":\"" + d8(im) +
          "\",\"maintMargin\":\"" + d8(im / 5) + "\",\"unrealizedProfit\":\"" +
          d8(unrealized(s, p, isLong, px)) + "\",\"positionInitialMargin\":\"" + d8(im) +
          "\",\"openOrderInitialMargin\":\"0\",\"leverage\":\"" + std::to_string(a.leverage) +
          "\",\"isolated\":false,\"entryPrice\":\"" + dec(p.entry, 1) +
          "\",\"breakEvenPrice\":\"0.0\",\"maxNotional\":\"250000\","
          "\"bidNotional\":\"0\",\"askNotional\":\"0\",\"positionSide\":\"" +
          side + "\",\"positionAmt\":\"" + dec(amt, s.qtyDecimals) + "\",\"notional\":\"" +
          d8(amt * px) +
          "\",\"isolatedWallet\":\"0\",\"updateTime\":" + std::to_string(a.updateTime) + "}";
    }
  }
  std::string o =
      "{\"feeTier\":0,\"feeBurn\":true,\"canTrade\":true,\"canDeposit\":true,\"canWithdraw\":true,"
      "\"tradeGroupId\":-1,\"updateTime\":0,\"multiAssetsMargin\":false,"
      "\"totalInitialMargin\":\"" +
      d8(tim) + "\",\"totalMaintMargin\":\"" + d8(tim / 5) + "\",\"totalWalletBalance\":\"" +
      d8(tw) + "\",\"totalUnrealizedProfit\":\"" + d8(tu) + "\",\"totalMarginBalance\":\"" +
      d8(tw + tu) + "\",\"totalPositionInitialMargin\":\"" + d8(tim) +
      "\",\"totalOpenOrderInitialMargin\":\"0.00000000\",\"totalCrossWalletBalance\":"
      "\"" +
      d8(tw) + "\",\"totalCrossUnPnl\":\"" + d8(tu) + "\",\"availableBalance\":\"" + d8(tavail) +
      "\",\"maxWithdrawAmount\":\"" + d8(std::min(tw, tavail)) + "\",\"assets\":[" + assets +
      "],\"positions\":[" + positions + "]}";
  return ok(std::move(o));
}

HttpResponse deliveryAccount(AccountCall& c) {
  Accounts& a = c.sim.accounts();
  std::string assets;
  for (auto& [asset, wallet] : a.delWallet) {
    AssetTotals t = assetTotals(c.sim, Market::Delivery, asset, c.now);
    if (!assets.empty()) assets += ',';
    assets += "{\"asset\":" + jsonStr(asset) + ",\"walletBalance\":\"" + d8(t.wallet) +
              "\",\"unrealizedProfit\":\"" + d8(t.upnl) + "\",\"marginBalance\":\"" +
              d8(t.wallet + t.upnl) + "\",\"maintMargin\":\"" + d8(t.im / 5) +
              "\",\"initialMargin\":\"" + d8(t.im) + "\",\"positionInitialMargin\":\"" + d8(t.im) +
              "\",\"openOrderInitialMargin\":\"0.00000000\",\"maxWithdrawAmount\":\"" +
              d8(std::min(t.wallet, t.available())) + "\",\"crossWalletBalance\":\"" +
              d8(t.wallet) + "\",\"crossUnPnl\":\"" + d8(t.upnl) + "\",\"availableBalance\":\"" +
              d8(t.available()) + "\",\"updateTime\":" + std::to_string(a.updateTime) + "}";
  }
  std::string positions;
  for (auto& s : c.sim.market().symbols()) {
    if (s.market != Market::Delivery) continue;
    double px = c.sim.market().price(s, c.now);
    for (const char* side : {"BOTH", "LONG", "SHORT"}) {
      Position p;
      bool isLong = side[0] == 'L';
      if (side[0] != 'B') {
        auto& book = isLong ? a.delLong : a.delShort;
        if (auto it = book.find(s.symbol); it != book.end()) p = it->second;
      }
      double amt = isLong ? p.amt : -p.amt, im = initialMargin(s, p, px, a.leverage);
      if (!positions.empty()) positions += ',';
      positions += "{\"symbol\":" + jsonStr(s.symbol) + ",\"positionAmt\":\"" + dec(amt, 0) +
                   "\",\"initialMargin\":\"" + d8(im) + "\",\"maintMargin\":\"" + d8(im / 5) +
                   "\",\"unrealizedProfit\":\"" + d8(unrealized(s, p, isLong, px)) +
                   "\",\"positionInitialMargin\":\"" + d8(im) +
                   "\",\"openOrderInitialMargin\":\"0\",\"leverage\":\"" +
                   std::to_string(a.leverage) + "\",\"isolated\":false,\"positionSide\":\"" + side +
                   "\",\"entryPrice\":\"" + dec(p.entry, 8) +
                   "\",\"maxQty\":\"250\",\"notionalValue\":\"" +
                   d8(p.amt > 0 ? amt * s.contractSize / px : 0) +
                   "\",\"isolatedWallet\":\"0\",\"breakEvenPrice\":\"0.00000000\",\"updateTime\":" +
                   std::to_string(a.updateTime) + "}";
    }
  }
  return ok("{\"assets\":[" + assets + "],\"positions\":[" + positions +
            "],\"canDeposit\":true,\"canTrade\":true,\"canWithdraw\":true,\"feeTier\":0,"
            "\"updateTime\":" +
            std::to_string(a.updateTime) + "}");
}

std::string stateJson(Sim& sim) {
  Accounts& a = sim.accounts();
  auto plain = [](const std::map<std::string, double>& m) {
    std::string o = "{";
    for (auto& [k, v] : m) {
      if (o.size() > 1) o += ',';
      o += jsonStr(k) + ":\"" + d8(v) + "\"";
    }
    return o + "}";
  };
  auto margin = [](const std::string& name, const MarginAsset& m) {
    return jsonStr(name) + ":{\"free\":\"" + d8(m.free) + "\",\"borrowed\":\"" + d8(m.borrowed) +
           "\",\"interest\":\"" + d8(m.interest) + "\"}";
  };
  auto positions = [](const std::map<std::string, Position>& L,
                      const std::map<std::string, Position>& S) {
    std::string o = "[";
    for (auto* book : {&L, &S})
      for (auto& [sym, p] : *book) {
        if (p.amt <= 0) continue;
        if (o.size() > 1) o += ',';
        o += "{\"symbol\":" + jsonStr(sym) + ",\"positionSide\":\"" +
             (book == &L ? "LONG" : "SHORT") + "\",\"positionAmt\":\"" + d8(p.amt) +
             "\",\"entryPrice\":\"" + d8(p.entry) + "\"}";
      }
    return o + "]";
  };
  std::string o = "{\"spot\":" + plain(a.spot) + ",\"margin\":{";
  bool first = true;
  for (auto& [k, m] : a.margin) {
    if (!first) o += ',';
    first = false;
    o += margin(k, m);
  }
  o += "},\"isolated\":{";
  first = true;
  for (auto& ip : a.isolated) {
    if (!first) o += ',';
    first = false;
    o += jsonStr(ip.symbol) + ":{" + margin(ip.base, ip.baseAsset) + "," +
         margin(ip.quote, ip.quoteAsset) + "}";
  }
  o += "},\"futures\":{\"wallet\":" + plain(a.futWallet) +
       ",\"positions\":" + positions(a.futLong, a.futShort) +
       "},\"delivery\":{\"wallet\":" + plain(a.delWallet) +
       ",\"positions\":" + positions(a.delLong, a.delShort) +
       "},\"serverTime\":" + std::to_string(sim.now()) + "}";
  return o;
}

}  // namespace exsim
