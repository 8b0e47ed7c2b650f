#include "bridge/orders/futures_orders.h"

#include "bridge/core/context.h"
#include "bridge/orders/client_order_id.h"
#include "bridge/orders/exchange_call.h"
#include "bridge/orders/order_outcome.h"

namespace qex {
namespace {

using exchange::Auth;
using exchange::Request;
using orders::lineField;

struct Direction {
  const char* side;
  const char* openPositionSide;
  const char* openWord;
  const char* closePositionSide;
  const char* closeWord;
};

constexpr Direction kBuy{"BUY", "LONG", "开多", "SHORT", "平空"};
constexpr Direction kSell{"SELL", "SHORT", "开空", "LONG", "平多"};

orders::OrderResult place(Context& ctx, const orders::OrderState& state, Family market,
                          const std::vector<std::string>& f, bool kp, const Direction& d) {
  const std::string word = kp ? d.closeWord : d.openWord;
  Request req;
  req.method = "POST";
  req.path = std::string(familyRow(market).orderPath);
  req.formBody = true;
  req.auth = Auth::Signed;
  req.params = {{"symbol", lineField(f, 1)}, {"side", d.side}, {"type", "MARKET"}};
  // Futures leaves an empty quantity out; delivery sends it as it stands.
  if (market == Family::Delivery || !lineField(f, 3).empty()) {
    req.params.push_back({"quantity", lineField(f, 3)});
  }
  req.params.push_back({"positionSide", kp ? d.closePositionSide : d.openPositionSide});
  req.params.push_back({"newOrderRespType", ""});
  req.params.push_back(
      {"newClientOrderId", orders::newClientOrderId(state, orders::OrderFamily::FuturesDelivery)});

  auto placement = orders::placeOrder(state, ctx.client(market), req);
  if (!placement)
    return {word + "error: " + lineField(f, 0) + lineField(f, 1) + placement.error(), {}};
  const std::string head = lineField(f, 0) + "_" + lineField(f, 1) + ":";
  return {head + word + "成功!OrderID: " + std::to_string(placement->orderId),
          placement->partFilled.empty() ? std::string() : head + placement->partFilled};
}

}  // namespace

orders::OrderResult FutureKaiduoPingKong(Context& ctx, const orders::OrderState& state,
                                         const std::vector<std::string>& splitStr, bool kp) {
  return place(ctx, state, Family::Futures, splitStr, kp, kBuy);
}
orders::OrderResult FutureKaiKongPingDuo(Context& ctx, const orders::OrderState& state,
                                         const std::vector<std::string>& splitStr, bool kp) {
  return place(ctx, state, Family::Futures, splitStr, kp, kSell);
}
orders::OrderResult DeleveryKaiduoPingKong(Context& ctx, const orders::OrderState& state,
                                           const std::vector<std::string>& splitStr, bool kp) {
  return place(ctx, state, Family::Delivery, splitStr, kp, kBuy);
}
orders::OrderResult DeleveryKaiKongPingDuo(Context& ctx, const orders::OrderState& state,
                                           const std::vector<std::string>& splitStr, bool kp) {
  return place(ctx, state, Family::Delivery, splitStr, kp, kSell);
}

}  // namespace qex
