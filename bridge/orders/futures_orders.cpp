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

std::string place(Context& ctx, const orders::OrderState& state, Family market,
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

  auto id = orders::placeOrder(state, ctx.client(market), req);
  if (!id) return word + "error: " + lineField(f, 0) + lineField(f, 1) + id.error();
  return lineField(f, 0) + "_" + lineField(f, 1) + ":" + word +
         "成功!OrderID: " + std::to_string(id.value());
}

}  // namespace

std::string FutureKaiduoPingKong(Context& ctx, const orders::OrderState& state,
                                 const std::vector<std::string>& splitStr, bool kp) {
  return place(ctx, state, Family::Futures, splitStr, kp, kBuy);
}
std::string FutureKaiKongPingDuo(Context& ctx, const orders::OrderState& state,
                                 const std::vector<std::string>& splitStr, bool kp) {
  return place(ctx, state, Family::Futures, splitStr, kp, kSell);
}
std::string DeleveryKaiduoPingKong(Context& ctx, const orders::OrderState& state,
                                   const std::vector<std::string>& splitStr, bool kp) {
  return place(ctx, state, Family::Delivery, splitStr, kp, kBuy);
}
std::string DeleveryKaiKongPingDuo(Context& ctx, const orders::OrderState& state,
                                   const std::vector<std::string>& splitStr, bool kp) {
  return place(ctx, state, Family::Delivery, splitStr, kp, kSell);
}

}  // namespace qex
