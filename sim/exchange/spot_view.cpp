#include "sim/exchange/spot_view.h"

#include <algorithm>
#include <cmath>

#include "sim/exchange/sim.h"
#include "sim/exchange/view_support.h"

namespace exsim {

std::optional<HttpResponse> readMarketOrder(const AccountCall& c, MarketOrder& out) {
  OrderHead head;
  if (auto bad = readOrderHead(c, Market::Spot, head)) return bad;
  const SymbolInfo* s = head.symbol;
  double px = c.sim.market().price(*s, c.now), qty = 0;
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
  // Spot and margin client order ids: letters, digits, "_" and "-" only (the futures APIs
  // also take ".", ":" and "/").
  if (const std::string* id = c.get("newClientOrderId");
      id &&
      (id->size() > 36 || id->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop"
                                                "qrstuvwxyz0123456789_-") != std::string::npos))
    return errorResponse(400, -1100,
                         "Illegal characters found in parameter 'newClientOrderId'; legal range "
                         "is '^[a-zA-Z0-9-_]{1,36}$'.");
  out = MarketOrder{s, head.buy, qty, px};
  return std::nullopt;
}

OrderEnd orderEnd(const AccountCall& c, const MarketOrder& o) {
  if (!c.fate) return OrderEnd{o.qty, "FILLED", ""};
  return OrderEnd{std::min(c.fate->executed, o.qty), c.fate->status, c.fate->expiryReason};
}

std::string filledOrderJson(AccountCall& c, const MarketOrder& o, const OrderEnd& end,
                            const Fill& fill, int64_t orderId, const std::string& clientOrderId,
                            const std::string& extra) {
  const SymbolInfo& s = *o.symbol;
  std::string fills;
  if (end.executed > 0) {
    fills = "{\"price\":\"" + d8(o.px) + "\",\"qty\":\"" + d8(end.executed) +
            "\",\"commission\":\"" + d8(fill.commission) +
            "\",\"commissionAsset\":" + jsonStr(o.buy ? s.base : s.quote) +
            ",\"tradeId\":" + std::to_string(c.sim.accounts().nextTradeId++) + "}";
  }
  const std::string reason =
      end.expiryReason.empty() ? "" : ",\"expiryReason\":" + jsonStr(end.expiryReason);
  return "{\"symbol\":" + jsonStr(s.symbol) + ",\"orderId\":" + std::to_string(orderId) +
         ",\"orderListId\":-1,\"clientOrderId\":" + jsonStr(clientOrderId) +
         ",\"transactTime\":" + std::to_string(c.now) + ",\"price\":\"0.00000000\",\"origQty\":\"" +
         d8(o.qty) + "\",\"executedQty\":\"" + d8(end.executed) +
         "\",\"origQuoteOrderQty\":\"0.00000000\",\"cummulativeQuoteQty\":\"" +
         d8(end.executed * o.px) + "\",\"status\":" + jsonStr(end.status) +
         ",\"timeInForce\":\"GTC\",\"type\":\"MARKET\","
         "\"side\":\"" +
         (o.buy ? "BUY" : "SELL") + "\",\"workingTime\":" + std::to_string(c.now) + reason + extra +
         ",\"fills\":[" + fills + "],\"selfTradePreventionMode\":\"EXPIRE_MAKER\"}";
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
  return okAnswer(std::move(o));
}

HttpResponse spotOrder(AccountCall& c) {
  MarketOrder o;
  if (auto bad = readMarketOrder(c, o)) return *bad;
  Accounts& a = c.sim.accounts();
  const OrderEnd end = orderEnd(c, o);
  // The ledger moves the filled part alone.
  Fill fill;
  if (end.executed > 0) {
    auto filled = fillSpot(a, *o.symbol, o.buy, end.executed, o.px, c.now);
    if (!filled) return refusalAnswer(filled.error());
    fill = *filled;
  }
  std::string cid = clientId(c);
  int64_t orderId = a.nextOrderId++;
  recordOrder(c, OrderBook::Spot, o, end, orderId, cid);
  return okAnswer(filledOrderJson(c, o, end, fill, orderId, cid, ""));
}

HttpResponse spotOrderTest(AccountCall& c) {
  MarketOrder o;
  if (auto bad = readMarketOrder(c, o)) return *bad;
  const std::string* rates = c.get("computeCommissionRates");
  if (rates == nullptr || *rates != "true") return okAnswer("{}");
  const std::string none = "{\"maker\":\"0.00000000\",\"taker\":\"0.00000000\"}";
  return okAnswer(
      "{\"standardCommissionForOrder\":{\"maker\":\"0.00100000\",\"taker\":"
      "\"0.00100000\"},\"taxCommissionForOrder\":" +
      none +
      ",\"discount\":{\"enabledForAccount\":true,\"enabledForSymbol\":true,"
      "\"discountAsset\":\"BNB\",\"discount\":\"0.25000000\"}}");
}

void recordOrder(AccountCall& c, OrderBook book, const MarketOrder& o, const OrderEnd& end,
                 int64_t orderId, const std::string& clientOrderId) {
  c.sim.accounts().orders.push_back(PlacedOrder{book, o.symbol->symbol, clientOrderId, orderId,
                                                o.buy, o.qty, o.px, "", c.now, end.status,
                                                end.executed, end.expiryReason});
}

std::string queriedOrderJson(const PlacedOrder& o, const std::string& extra) {
  return "{\"symbol\":" + jsonStr(o.symbol) + ",\"orderId\":" + std::to_string(o.orderId) +
         ",\"orderListId\":-1,\"clientOrderId\":" + jsonStr(o.clientOrderId) +
         ",\"price\":\"0.00000000\",\"origQty\":\"" + d8(o.qty) + "\",\"executedQty\":\"" +
         d8(o.executed) + "\",\"cummulativeQuoteQty\":\"" + d8(o.executed * o.px) +
         "\",\"status\":" + jsonStr(o.status) +
         (o.expiryReason.empty() ? "" : ",\"expiryReason\":" + jsonStr(o.expiryReason)) +
         ",\"timeInForce\":\"GTC\",\"type\":\"MARKET\",\"side\":\"" + (o.buy ? "BUY" : "SELL") +
         "\",\"stopPrice\":\"0.00000000\",\"icebergQty\":\"0.00000000\",\"time\":" +
         std::to_string(o.time) + ",\"updateTime\":" + std::to_string(o.time) +
         ",\"isWorking\":true" + extra + ",\"selfTradePreventionMode\":\"NONE\"}";
}

HttpResponse spotOrderLookup(AccountCall& c) {
  const PlacedOrder* o = nullptr;
  if (auto bad = findPlacedOrder(c, OrderBook::Spot, o)) return *bad;
  return okAnswer(queriedOrderJson(
      *o, ",\"workingTime\":" + std::to_string(o->time) + ",\"origQuoteOrderQty\":\"0.00000000\""));
}

}  // namespace exsim
