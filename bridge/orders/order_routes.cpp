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
    {"S_KD", "SpotKaiDuo", spotBuy, SpotKaiDuoRequest, false},
    {"S_PD", "SpotPingDuo", spotSell, SpotPingDuoRequest, false},
    {"CM_KD", "CrossMarginKaiDuo", CrossMarginKaiDuo, CrossMarginKaiDuoRequest, false},
    {"CM_KK", "CrossMarginKaiKong", CrossMarginKaiKong, CrossMarginKaiKongRequest, false},
    {"CM_PD", "CrossMarginPingDuo", CrossMarginPingDuo, CrossMarginPingDuoRequest, false},
    {"CM_PK", "CrossMarginPingKong", CrossMarginPingKong, CrossMarginPingKongRequest, false},
    {"IM_KD", "CrossMarginKaiDuo", CrossMarginKaiDuo, CrossMarginKaiDuoRequest, true},
    {"IM_KK", "CrossMarginKaiKong", CrossMarginKaiKong, CrossMarginKaiKongRequest, true},
    {"IM_PD", "CrossMarginPingDuo", CrossMarginPingDuo, CrossMarginPingDuoRequest, true},
    {"IM_PK", "CrossMarginPingKong", CrossMarginPingKong, CrossMarginPingKongRequest, true},
    {"F_KD", "FutureKaiduoPingKong", FutureKaiduoPingKong, FutureKaiduoPingKongRequest, false},
    {"F_PK", "FutureKaiduoPingKong", FutureKaiduoPingKong, FutureKaiduoPingKongRequest, true},
    {"F_KK", "FutureKaiKongPingDuo", FutureKaiKongPingDuo, FutureKaiKongPingDuoRequest, false},
    {"F_PD", "FutureKaiKongPingDuo", FutureKaiKongPingDuo, FutureKaiKongPingDuoRequest, true},
    {"D_KD", "DeleveryKaiduoPingKong", DeleveryKaiduoPingKong, DeleveryKaiduoPingKongRequest,
     false},
    {"D_PK", "DeleveryKaiduoPingKong", DeleveryKaiduoPingKong, DeleveryKaiduoPingKongRequest, true},
    {"D_KK", "DeleveryKaiKongPingDuo", DeleveryKaiKongPingDuo, DeleveryKaiKongPingDuoRequest,
     false},
    {"D_PD", "DeleveryKaiKongPingDuo", DeleveryKaiKongPingDuo, DeleveryKaiKongPingDuoRequest, true},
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
