#include "bridge/orders/futures_orders.h"

#include "bridge/core/context.h"
#include "bridge/orders/client_order_id.h"
#include "bridge/orders/exchange_call.h"
#include "bridge/orders/order_outcome.h"
#include "bridge/orders/order_requests.h"

namespace qex {
namespace {

using exchange::Request;
using orders::lineField;

// The words the terminal is shown for opening and for closing.
struct Direction {
  const char* openWord;
  const char* closeWord;
};

constexpr Direction kBuy{"开多", "平空"};
constexpr Direction kSell{"开空", "平多"};

orders::OrderResult place(Context& ctx, const orders::OrderState& state, Family market,
                          orders::RequestBuilder request, const std::vector<std::string>& f,
                          bool kp, const Direction& d) {
  const std::string word = kp ? d.closeWord : d.openWord;
  const Request req =
      request(f, kp, orders::newClientOrderId(state, orders::OrderFamily::FuturesDelivery));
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
  return place(ctx, state, Family::Futures, orders::FutureKaiduoPingKongRequest, splitStr, kp,
               kBuy);
}
orders::OrderResult FutureKaiKongPingDuo(Context& ctx, const orders::OrderState& state,
                                         const std::vector<std::string>& splitStr, bool kp) {
  return place(ctx, state, Family::Futures, orders::FutureKaiKongPingDuoRequest, splitStr, kp,
               kSell);
}
orders::OrderResult DeleveryKaiduoPingKong(Context& ctx, const orders::OrderState& state,
                                           const std::vector<std::string>& splitStr, bool kp) {
  return place(ctx, state, Family::Delivery, orders::DeleveryKaiduoPingKongRequest, splitStr, kp,
               kBuy);
}
orders::OrderResult DeleveryKaiKongPingDuo(Context& ctx, const orders::OrderState& state,
                                           const std::vector<std::string>& splitStr, bool kp) {
  return place(ctx, state, Family::Delivery, orders::DeleveryKaiKongPingDuoRequest, splitStr, kp,
               kSell);
}

}  // namespace qex
