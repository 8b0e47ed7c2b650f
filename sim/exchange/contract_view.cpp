#include "sim/exchange/contract_view.h"

#include <algorithm>
#include <cmath>

#include "sim/exchange/ledger.h"
#include "sim/exchange/sim.h"
#include "sim/exchange/view_support.h"

namespace exsim {

namespace {

// One side of one symbol, as the account answer lists it.
struct PositionRow {
  const SymbolInfo& s;
  const char* side;  // BOTH, LONG or SHORT
  Position p;
  double amt;  // signed: negative for a short
  double im, upnl, px;
  int leverage;
  int64_t updateTime;
};

// The account's sums over the margin assets, in USDT.
struct AccountSums {
  double wallet = 0, upnl = 0, im = 0, available = 0;
};

// What differs between the two contract markets.
struct ContractMarket {
  Market market;
  OrderBook book;
  bool minNotional;  // opening orders below the symbol's minimum notional are refused
  bool orderHasPair;
  const char* cumField;  // the filled amount's name and decimals in the order answer
  int cumDecimals;
  std::string (*assetJson)(const std::string& asset, const AssetTotals& t, int64_t updateTime);
  std::string (*positionJson)(const PositionRow& r);
  std::string (*accountJson)(const AccountSums& sums, const std::string& assets,
                             const std::string& positions, int64_t updateTime);
};

std::string futuresAssetJson(const std::string& asset, const AssetTotals& t, int64_t updateTime) {
  return "{\"asset\":" + jsonStr(asset) + ",\"walletBalance\":\"" + d8(t.wallet) +
         "\",\"unrealizedProfit\":\"" + d8(t.upnl) + "\",\"marginBalance\":\"" +
         d8(t.wallet + t.upnl) + "\",\"maintMargin\":\"" + d8(t.im / 5) +
         "\",\"initialMargin\":\"" + d8(t.im) + "\",\"positionInitialMargin\":\"" + d8(t.im) +
         "\",\"openOrderInitialMargin\":\"0.00000000\",\"crossWalletBalance\":\"" + d8(t.wallet) +
         "\",\"crossUnPnl\":\"" + d8(t.upnl) + "\",\"availableBalance\":\"" + d8(t.available()) +
         "\",\"maxWithdrawAmount\":\"" + d8(std::min(t.wallet, t.available())) +
         "\",\"marginAvailable\":true,\"updateTime\":" + std::to_string(updateTime) + "}";
}

std::string futuresPositionJson(const PositionRow& r) {
  return "{\"symbol\":" + jsonStr(r.s.symbol) + ",\"initialMargin\":\"" + d8(r.im) +
         "\",\"maintMargin\":\"" + d8(r.im / 5) + "\",\"unrealizedProfit\":\"" + d8(r.upnl) +
         "\",\"positionInitialMargin\":\"" + d8(r.im) +
         "\",\"openOrderInitialMargin\":\"0\",\"leverage\":\"" + std::to_string(r.leverage) +
         "\",\"isolated\":false,\"entryPrice\":\"" + dec(r.p.entry, 1) +
         "\",\"breakEvenPrice\":\"0.0\",\"maxNotional\":\"250000\","
         "\"bidNotional\":\"0\",\"askNotional\":\"0\",\"positionSide\":\"" +
         r.side + "\",\"positionAmt\":\"" + dec(r.amt, r.s.qtyDecimals) + "\",\"notional\":\"" +
         d8(r.amt * r.px) +
         "\",\"isolatedWallet\":\"0\",\"updateTime\":" + std::to_string(r.updateTime) + "}";
}

std::string futuresAccountJson(const AccountSums& t, const std::string& assets,
                               const std::string& positions, int64_t) {
  return "{\"feeTier\":0,\"feeBurn\":true,\"canTrade\":true,\"canDeposit\":true,"
         "\"canWithdraw\":true,\"tradeGroupId\":-1,\"updateTime\":0,\"multiAssetsMargin\":false,"
         "\"totalInitialMargin\":\"" +
         d8(t.im) + "\",\"totalMaintMargin\":\"" + d8(t.im / 5) + "\",\"totalWalletBalance\":\"" +
         d8(t.wallet) + "\",\"totalUnrealizedProfit\":\"" + d8(t.upnl) +
         "\",\"totalMarginBalance\":\"" + d8(t.wallet + t.upnl) +
         "\",\"totalPositionInitialMargin\":\"" + d8(t.im) +
         "\",\"totalOpenOrderInitialMargin\":\"0.00000000\",\"totalCrossWalletBalance\":\"" +
         d8(t.wallet) + "\",\"totalCrossUnPnl\":\"" + d8(t.upnl) + "\",\"availableBalance\":\"" +
         d8(t.available) + "\",\"maxWithdrawAmount\":\"" + d8(std::min(t.wallet, t.available)) +
         "\",\"assets\":[" + assets + "],\"positions\":[" + positions + "]}";
}

std::string deliveryAssetJson(const std::string& asset, const AssetTotals& t, int64_t updateTime) {
  return "{\"asset\":" + jsonStr(asset) + ",\"walletBalance\":\"" + d8(t.wallet) +
         "\",\"unrealizedProfit\":\"" + d8(t.upnl) + "\",\"marginBalance\":\"" +
         d8(t.wallet + t.upnl) + "\",\"maintMargin\":\"" + d8(t.im / 5) +
         "\",\"initialMargin\":\"" + d8(t.im) + "\",\"positionInitialMargin\":\"" + d8(t.im) +
         "\",\"openOrderInitialMargin\":\"0.00000000\",\"maxWithdrawAmount\":\"" +
         d8(std::min(t.wallet, t.available())) + "\",\"crossWalletBalance\":\"" + d8(t.wallet) +
         "\",\"crossUnPnl\":\"" + d8(t.upnl) + "\",\"availableBalance\":\"" + d8(t.available()) +
         "\",\"updateTime\":" + std::to_string(updateTime) + "}";
}

std::string deliveryPositionJson(const PositionRow& r) {
  return "{\"symbol\":" + jsonStr(r.s.symbol) + ",\"positionAmt\":\"" + dec(r.amt, 0) +
         "\",\"initialMargin\":\"" + d8(r.im) + "\",\"maintMargin\":\"" + d8(r.im / 5) +
         "\",\"unrealizedProfit\":\"" + d8(r.upnl) + "\",\"positionInitialMargin\":\"" + d8(r.im) +
         "\",\"openOrderInitialMargin\":\"0\",\"leverage\":\"" + std::to_string(r.leverage) +
         "\",\"isolated\":false,\"positionSide\":\"" + r.side + "\",\"entryPrice\":\"" +
         dec(r.p.entry, 8) + "\",\"maxQty\":\"250\",\"notionalValue\":\"" +
         d8(r.p.amt > 0 ? r.amt * r.s.contractSize / r.px : 0) +
         "\",\"isolatedWallet\":\"0\",\"breakEvenPrice\":\"0.00000000\",\"updateTime\":" +
         std::to_string(r.updateTime) + "}";
}

std::string deliveryAccountJson(const AccountSums&, const std::string& assets,
                                const std::string& positions, int64_t updateTime) {
  return "{\"assets\":[" + assets + "],\"positions\":[" + positions +
         "],\"canDeposit\":true,\"canTrade\":true,\"canWithdraw\":true,\"feeTier\":0,"
         "\"updateTime\":" +
         std::to_string(updateTime) + "}";
}

const ContractMarket kFutures{.market = Market::Futures,
                              .book = OrderBook::Futures,
                              .minNotional = true,
                              .orderHasPair = false,
                              .cumField = "cumQuote",
                              .cumDecimals = 5,
                              .assetJson = futuresAssetJson,
                              .positionJson = futuresPositionJson,
                              .accountJson = futuresAccountJson};
const ContractMarket kDelivery{.market = Market::Delivery,
                               .book = OrderBook::Delivery,
                               .minNotional = false,
                               .orderHasPair = true,
                               .cumField = "cumBase",
                               .cumDecimals = 8,
                               .assetJson = deliveryAssetJson,
                               .positionJson = deliveryPositionJson,
                               .accountJson = deliveryAccountJson};

// A contract market order as read and checked: its symbol, side, quantity and position side.
struct ContractOrder {
  const SymbolInfo* s = nullptr;
  bool buy = false;
  double qty = 0;
  std::string posSide;
  bool isLong = false;
  bool opening = false;
  double px = 0;
};

// The order, or the error answer for the first parameter that fails. withMode: the account's
// position mode is checked too (hedge mode only: LONG or SHORT); without it any position
// side the exchange names passes, as the test order's documentation checks no mode.
std::optional<HttpResponse> readContractOrder(AccountCall& c, const ContractMarket& cm,
                                              bool withMode, ContractOrder& out) {
  OrderHead head;
  if (auto bad = readOrderHead(c, cm.market, head)) return bad;
  const SymbolInfo* s = head.symbol;
  const std::string* rt = c.get("newOrderRespType");
  if (rt && !rt->empty() && *rt != "ACK" && *rt != "RESULT")
    return errorResponse(400, -1116, "Invalid newOrderRespType.");
  if (auto bad = missingParam(c, {"quantity"})) return bad;
  const std::string* q = c.get("quantity");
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
  if (withMode) {
    // One-way mode refuses LONG and SHORT; the simulator keeps hedge positions only, so it
    // carries out no order in that mode.
    if (c.sim.refusals().oneWay)
      return errorResponse(400, -4061, "Order's position side does not match user's setting.");
    if (posSide == "BOTH")
      return errorResponse(400, -4061, "Order's position side does not match user's setting.");
  }
  if (posSide != "LONG" && posSide != "SHORT" && posSide != "BOTH")
    return errorResponse(400, -4003, "Invalid positionSide.");  // unreachable for real clients
  out.s = s;
  out.buy = head.buy;
  out.qty = qty;
  out.posSide = posSide;
  out.isLong = posSide == "LONG";
  // Without a side of its own (one-way) an order counts as opening for the notional rule.
  out.opening = posSide == "BOTH" || out.buy == out.isLong;
  out.px = c.sim.market().price(*s, c.now);
  const double notional = contractNotional(*s, qty, out.px);
  if (out.opening && cm.minNotional && notional < s->minNotional - kEps)
    return errorResponse(400, -4164,
                         "Order's notional must be no smaller than " + dec(s->minNotional, 0) +
                             " (unless you choose reduce only).");
  return std::nullopt;
}

HttpResponse contractOrder(AccountCall& c, const ContractMarket& cm) {
  ContractOrder order;
  if (auto bad = readContractOrder(c, cm, true, order)) return *bad;
  const SymbolInfo* s = order.s;
  const std::string& side = *c.get("side");
  const std::string* rt = c.get("newOrderRespType");
  const bool buy = order.buy, isLong = order.isLong, opening = order.opening;
  const double qty = order.qty, px = order.px;
  const std::string& posSide = order.posSide;
  Accounts& a = c.sim.accounts();
  // Filled whole, or as the call's fate says; the position moves by the filled part alone.
  const double executed = c.fate ? std::min(c.fate->executed, qty) : qty;
  const std::string status = c.fate ? c.fate->status : "FILLED";
  if (executed > 0) {
    if (Status filled = fillContract(a, c.sim.market(), *s, buy, isLong, executed, px, c.now);
        !filled)
      return refusalAnswer(filled.error());
  }
  int64_t id = a.nextOrderId++;
  a.orders.push_back(PlacedOrder{cm.book, s->symbol, clientId(c), id, buy, qty, px, posSide, c.now,
                                 status, executed, ""});
  // ACK (the default) answers before the order is carried out: NEW, nothing executed.
  bool result = rt && *rt == "RESULT";
  const double shown = result ? executed : 0;
  int pd = s->priceDecimals, qd = s->qtyDecimals;
  std::string o = "{\"orderId\":" + std::to_string(id) + ",\"symbol\":" + jsonStr(s->symbol);
  if (cm.orderHasPair) o += ",\"pair\":" + jsonStr(s->pair);
  o += ",\"status\":" + jsonStr(result ? status : "NEW") +
       ",\"clientOrderId\":" + jsonStr(a.orders.back().clientOrderId) + ",\"price\":\"" +
       dec(0, pd) + "\",\"avgPrice\":\"" + (shown > 0 ? dec(px, pd) : dec(0, pd)) +
       "\",\"origQty\":\"" + dec(qty, qd) + "\",\"executedQty\":\"" + dec(shown, qd) +
       "\",\"cumQty\":\"" + dec(shown, qd) + "\"";
  o += std::string(",\"") + cm.cumField + "\":\"" +
       dec(contractNotional(*s, shown, px), cm.cumDecimals) + "\"";
  o += ",\"timeInForce\":\"GTC\",\"type\":\"MARKET\",\"reduceOnly\":" +
       std::string(opening ? "false" : "true") +
       ",\"closePosition\":false,\"side\":" + jsonStr(side) +
       ",\"positionSide\":" + jsonStr(posSide) + ",\"stopPrice\":\"" + dec(0, pd) +
       "\",\"workingType\":\"CONTRACT_PRICE\",\"priceProtect\":false,\"origType\":\"MARKET\","
       "\"priceMatch\":\"NONE\",\"selfTradePreventionMode\":\"NONE\",\"goodTillDate\":0,"
       "\"updateTime\":" +
       std::to_string(c.now) + "}";
  return okAnswer(std::move(o));
}

HttpResponse contractOrderLookup(AccountCall& c, const ContractMarket& cm) {
  const PlacedOrder* o = nullptr;
  if (auto bad = findPlacedOrder(c, cm.book, o)) return *bad;
  const SymbolInfo* s = c.sim.market().find(cm.market, o->symbol);
  const int pd = s ? s->priceDecimals : 2, qd = s ? s->qtyDecimals : 3;
  const double notional = s ? contractNotional(*s, o->executed, o->px) : 0;
  const bool opening = o->buy == (o->positionSide == "LONG");
  std::string out =
      "{\"avgPrice\":\"" + dec(o->px, pd) + "\",\"clientOrderId\":" + jsonStr(o->clientOrderId);
  out += std::string(",\"") + cm.cumField + "\":\"" + dec(notional, cm.cumDecimals) + "\"";
  out += ",\"executedQty\":\"" + dec(o->executed, qd) +
         "\",\"orderId\":" + std::to_string(o->orderId) + ",\"origQty\":\"" + dec(o->qty, qd) +
         "\",\"origType\":\"MARKET\",\"price\":\"" + dec(0, pd) +
         "\",\"reduceOnly\":" + (opening ? "false" : "true") +
         ",\"side\":" + jsonStr(o->buy ? "BUY" : "SELL") +
         ",\"positionSide\":" + jsonStr(o->positionSide) + ",\"status\":" + jsonStr(o->status) +
         ",\"stopPrice\":\"" + dec(0, pd) +
         "\",\"closePosition\":false,\"symbol\":" + jsonStr(o->symbol);
  if (cm.orderHasPair && s) out += ",\"pair\":" + jsonStr(s->pair);
  out += ",\"time\":" + std::to_string(o->time) +
         ",\"timeInForce\":\"GTC\",\"type\":\"MARKET\",\"updateTime\":" + std::to_string(o->time) +
         ",\"workingType\":\"CONTRACT_PRICE\",\"priceProtect\":false,\"priceMatch\":\"NONE\","
         "\"selfTradePreventionMode\":\"NONE\",\"goodTillDate\":0}";
  return okAnswer(std::move(out));
}

HttpResponse contractAccount(AccountCall& c, const ContractMarket& cm) {
  Accounts& a = c.sim.accounts();
  const MarketData& md = c.sim.market();
  const ContractBook& book = a.contracts(cm.market);
  AccountSums sums;
  std::string assets;
  for (auto& [asset, wallet] : book.wallet) {
    AssetTotals t = contractTotals(a, md, cm.market, asset, c.now);
    double p = usdtPrice(md, asset, c.now);
    sums.wallet += t.wallet * p;
    sums.upnl += t.upnl * p;
    sums.im += t.im * p;
    sums.available += t.available() * p;
    if (!assets.empty()) assets += ',';
    assets += cm.assetJson(asset, t, a.updateTime);
  }
  std::string positions;
  for (auto& s : md.symbols()) {
    if (s.market != cm.market) continue;
    double px = md.price(s, c.now);
    for (const char* side : {"BOTH", "LONG", "SHORT"}) {
      bool isLong = side[0] == 'L';
      // One-way mode's BOTH row is always empty: positions are held in hedge mode.
      Position p = side[0] == 'B' ? Position{} : book.position(s.symbol, isLong);
      PositionRow row{s,
                      side,
                      p,
                      isLong ? p.amt : -p.amt,
                      initialMargin(s, p, px, a.leverage),
                      unrealized(s, p, isLong, px),
                      px,
                      a.leverage,
                      a.updateTime};
      if (!positions.empty()) positions += ',';
      positions += cm.positionJson(row);
    }
  }
  return okAnswer(cm.accountJson(sums, assets, positions, a.updateTime));
}

}  // namespace

HttpResponse futuresOrder(AccountCall& c) {
  return contractOrder(c, kFutures);
}
HttpResponse futuresOrderTest(AccountCall& c) {
  ContractOrder order;
  if (auto bad = readContractOrder(c, kFutures, false, order)) return *bad;
  return okAnswer("{}");
}
HttpResponse deliveryOrder(AccountCall& c) {
  return contractOrder(c, kDelivery);
}
HttpResponse futuresOrderLookup(AccountCall& c) {
  return contractOrderLookup(c, kFutures);
}
HttpResponse deliveryOrderLookup(AccountCall& c) {
  return contractOrderLookup(c, kDelivery);
}
HttpResponse futuresAccount(AccountCall& c) {
  return contractAccount(c, kFutures);
}
HttpResponse deliveryAccount(AccountCall& c) {
  return contractAccount(c, kDelivery);
}

HttpResponse positionMode(AccountCall& c) {
  return okAnswer(c.sim.refusals().oneWay ? "{\"dualSidePosition\":false}"
                                          : "{\"dualSidePosition\":true}");
}

}  // namespace exsim
