#include "bridge/orders/spot_margin_orders.h"

#include "bridge/core/context.h"
#include "bridge/orders/client_order_id.h"
#include "bridge/orders/exchange_call.h"
#include "bridge/orders/order_outcome.h"
#include "bridge/orders/order_requests.h"
#include "bridge/orders/order_state.h"

namespace qex {
namespace {

using exchange::Request;
using orders::lineField;
using orders::OrderResult;

// The success text, and the part-filled note after the line's market and symbol.
OrderResult placed(const std::vector<std::string>& f, const char* successWord,
                   const orders::Placement& p) {
  const std::string head = lineField(f, 0) + "_" + lineField(f, 1) + ":";
  return {head + successWord + std::to_string(p.orderId),
          p.partFilled.empty() ? std::string() : head + p.partFilled};
}

struct SpotAction {
  orders::RequestBuilder request;
  const char* successWord;
};

OrderResult placeSpot(Context& ctx, const orders::OrderState& state,
                      const std::vector<std::string>& f, const SpotAction& a,
                      std::string (*failure)(const std::vector<std::string>&, const std::string&)) {
  const Request req =
      a.request(f, false, orders::newClientOrderId(state, orders::OrderFamily::SpotMargin));
  auto placement = orders::placeOrder(state, ctx.Spotclient, req);
  if (!placement) return {failure(f, placement.error()), {}};
  return placed(f, a.successWord, placement.value());
}

struct MarginAction {
  orders::RequestBuilder request;
  const char* successWord;
  const char* failureWord;
};

constexpr MarginAction kMarginKaiDuo{orders::CrossMarginKaiDuoRequest,
                                     "Margin 开多成功!OrderID: ", "开多失败"};
constexpr MarginAction kMarginKaiKong{orders::CrossMarginKaiKongRequest,
                                      "Margin 开空成功!OrderID: ", "开空失败"};
constexpr MarginAction kMarginPingDuo{orders::CrossMarginPingDuoRequest,
                                      "Margin 平多成功!OrderID: ", "error:"};
constexpr MarginAction kMarginPingKong{orders::CrossMarginPingKongRequest,
                                       "Margin 平空成功!OrderID: ", "error "};

OrderResult placeMargin(Context& ctx, const orders::OrderState& state,
                        const std::vector<std::string>& f, bool iso, const MarginAction& a) {
  const Request req =
      a.request(f, iso, orders::newClientOrderId(state, orders::OrderFamily::SpotMargin));
  auto placement = orders::placeOrder(state, ctx.Spotclient, req);
  if (!placement)
    return {a.failureWord + lineField(f, 0) + lineField(f, 1) + placement.error(), {}};
  return placed(f, a.successWord, placement.value());
}

}  // namespace

orders::OrderResult SpotKaiDuo(Context& ctx, const orders::OrderState& state,
                               const std::vector<std::string>& splitStr) {
  return placeSpot(ctx, state, splitStr, {orders::SpotKaiDuoRequest, "Spot 买入成功!OrderID: "},
                   [](const std::vector<std::string>& f, const std::string& err) {
                     return "市价买入失败 " + lineField(f, 0) + lineField(f, 1) + "," + err;
                   });
}

orders::OrderResult SpotPingDuo(Context& ctx, const orders::OrderState& state,
                                const std::vector<std::string>& splitStr) {
  return placeSpot(ctx, state, splitStr, {orders::SpotPingDuoRequest, "Spot 卖出成功!OrderID: "},
                   [](const std::vector<std::string>& f, const std::string& err) {
                     return "市价卖出失败" + lineField(f, 0) + lineField(f, 1) + err;
                   });
}

orders::OrderResult CrossMarginKaiDuo(Context& ctx, const orders::OrderState& state,
                                      const std::vector<std::string>& splitStr, bool iso) {
  return placeMargin(ctx, state, splitStr, iso, kMarginKaiDuo);
}
orders::OrderResult CrossMarginKaiKong(Context& ctx, const orders::OrderState& state,
                                       const std::vector<std::string>& splitStr, bool iso) {
  return placeMargin(ctx, state, splitStr, iso, kMarginKaiKong);
}
orders::OrderResult CrossMarginPingDuo(Context& ctx, const orders::OrderState& state,
                                       const std::vector<std::string>& splitStr, bool iso) {
  return placeMargin(ctx, state, splitStr, iso, kMarginPingDuo);
}
orders::OrderResult CrossMarginPingKong(Context& ctx, const orders::OrderState& state,
                                        const std::vector<std::string>& splitStr, bool iso) {
  return placeMargin(ctx, state, splitStr, iso, kMarginPingKong);
}

}  // namespace qex
