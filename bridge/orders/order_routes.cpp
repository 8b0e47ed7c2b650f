#include "bridge/orders/order_routes.h"

#include "bridge/orders/accounts.h"
#include "bridge/orders/futures_orders.h"
#include "bridge/orders/spot_margin_orders.h"

namespace qex::orders {
namespace {

OrderResult spotBuy(Context& ctx, const OrderState& state, const std::vector<std::string>& f,
                    bool) {
  return SpotKaiDuo(ctx, state, f);
}
OrderResult spotSell(Context& ctx, const OrderState& state, const std::vector<std::string>& f,
                     bool) {
  return SpotPingDuo(ctx, state, f);
}

// Spot has no short side: S_KK and S_PK are deliberately absent.
constexpr Route kRoutes[] = {
    {"S_KD", "SpotKaiDuo", spotBuy, false},
    {"S_PD", "SpotPingDuo", spotSell, false},
    {"CM_KD", "CrossMarginKaiDuo", CrossMarginKaiDuo, false},
    {"CM_KK", "CrossMarginKaiKong", CrossMarginKaiKong, false},
    {"CM_PD", "CrossMarginPingDuo", CrossMarginPingDuo, false},
    {"CM_PK", "CrossMarginPingKong", CrossMarginPingKong, false},
    {"IM_KD", "CrossMarginKaiDuo", CrossMarginKaiDuo, true},
    {"IM_KK", "CrossMarginKaiKong", CrossMarginKaiKong, true},
    {"IM_PD", "CrossMarginPingDuo", CrossMarginPingDuo, true},
    {"IM_PK", "CrossMarginPingKong", CrossMarginPingKong, true},
    {"F_KD", "FutureKaiduoPingKong", FutureKaiduoPingKong, false},
    {"F_PK", "FutureKaiduoPingKong", FutureKaiduoPingKong, true},
    {"F_KK", "FutureKaiKongPingDuo", FutureKaiKongPingDuo, false},
    {"F_PD", "FutureKaiKongPingDuo", FutureKaiKongPingDuo, true},
    {"D_KD", "DeleveryKaiduoPingKong", DeleveryKaiduoPingKong, false},
    {"D_PK", "DeleveryKaiduoPingKong", DeleveryKaiduoPingKong, true},
    {"D_KK", "DeleveryKaiKongPingDuo", DeleveryKaiKongPingDuo, false},
    {"D_PD", "DeleveryKaiKongPingDuo", DeleveryKaiKongPingDuo, true},
};

constexpr Refresh kRefreshes[] = {
    {"S", "GetSpotAccount", GetSpotAccount},
    {"F", "GetFutureAccount", GetFutureAccount},
    {"D", "GetDeleveryAccount", GetDeleveryAccount},
    {"CM", "GetMarginAccount", GetMarginAccount},
    {"IM", "GetISOMarginAccount", GetISOMarginAccount},
};

}  // namespace

std::span<const Route> routeTable() {
  return kRoutes;
}
std::span<const Refresh> refreshTable() {
  return kRefreshes;
}

const Route* findRoute(std::string_view key) {
  for (const Route& r : kRoutes) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

const Refresh* findRefresh(std::string_view tag) {
  for (const Refresh& r : kRefreshes) {
    if (r.tag == tag) return &r;
  }
  return nullptr;
}

}  // namespace qex::orders
