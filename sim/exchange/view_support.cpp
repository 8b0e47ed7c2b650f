#include "sim/exchange/view_support.h"

#include <cmath>

#include "sim/exchange/ledger.h"
#include "sim/exchange/sim.h"

namespace exsim {

std::optional<HttpResponse> missingParam(const AccountCall& c,
                                         std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    const std::string* v = c.get(name);
    if (!v || v->empty()) return errorResponse(400, -1102, mandatoryText(name));
  }
  return std::nullopt;
}

std::optional<HttpResponse> readOrderHead(const AccountCall& c, Market market, OrderHead& out) {
  if (auto bad = missingParam(c, {"symbol", "side", "type"})) return bad;
  const std::string& side = *c.get("side");
  out.symbol = c.sim.market().find(market, *c.get("symbol"));
  if (!out.symbol) return errorResponse(400, -1121, "Invalid symbol.");
  if (side != "BUY" && side != "SELL") return errorResponse(400, -1117, "Invalid side.");
  if (*c.get("type") != "MARKET") return errorResponse(400, -1116, "Invalid orderType.");
  out.buy = side == "BUY";
  return std::nullopt;
}

bool isMultiple(double qty, double step) {
  double n = qty / step;
  return std::fabs(n - std::round(n)) < 1e-6;
}

HttpResponse okAnswer(std::string body) {
  HttpResponse r;
  r.body = std::move(body);
  return r;
}

std::string mandatoryText(std::string_view name) {
  return "Mandatory parameter '" + std::string(name) +
         "' was not sent, was empty/null, or malformed.";
}

HttpResponse refusalAnswer(const std::string& text) {
  static constexpr struct {
    std::string_view text;
    int code;
  } kCodes[] = {
      {refusal::kInsufficientBalance, -2010}, {refusal::kBorrowLimit, -3006},
      {refusal::kNoIsolatedPair, -11001},     {refusal::kAssetNotInPair, -11008},
      {refusal::kTransferBalance, -3041},     {refusal::kMarginInsufficient, -2019},
      {refusal::kReduceOnly, -2022},
  };
  for (auto& c : kCodes)
    if (c.text == text) return errorResponse(400, c.code, text);
  // A refusal without a code of its own is a simulator fault, not a client mistake.
  return errorResponse(500, -1000, text);
}

std::optional<HttpResponse> findPlacedOrder(const AccountCall& c, OrderBook book,
                                            const PlacedOrder*& out) {
  if (auto bad = missingParam(c, {"symbol"})) return bad;
  const std::string& symbol = *c.get("symbol");
  const std::string* cid = c.get("origClientOrderId");
  const std::string* id = c.get("orderId");
  out = nullptr;
  if (cid && !cid->empty()) {
    out = c.sim.accounts().findOrder(book, symbol, *cid);
  } else if (id && !id->empty()) {
    int64_t orderId = 0;
    if (!parseInt(*id, orderId))
      return errorResponse(400, -1100,
                           "Illegal characters found in parameter 'orderId'; legal range is "
                           "'^[0-9]{1,20}$'.");
    for (const PlacedOrder& o : c.sim.accounts().orders)
      if (o.book == book && o.symbol == symbol && o.orderId == orderId) out = &o;
  } else {
    return errorResponse(400, -1102,
                         "Param 'origClientOrderId' or 'orderId' must be sent, but both were "
                         "empty/null!");
  }
  if (!out) return errorResponse(400, -2013, "Order does not exist.");
  return std::nullopt;
}

std::string d8(double v) {
  return dec(v, 8);
}

std::string clientId(const AccountCall& c) {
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

}  // namespace exsim
