#include "bridge/orders/order_routes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qex::orders {
namespace {

TEST(OrderRoutes, EveryKeyNamesItsOperationAndFlag) {
  struct Expect {
    const char* key;
    const char* name;
    bool flag;
  };
  const Expect expected[] = {
      {"S_KD", "SpotKaiDuo", false},
      {"S_PD", "SpotPingDuo", false},
      {"CM_KD", "CrossMarginKaiDuo", false},
      {"CM_KK", "CrossMarginKaiKong", false},
      {"CM_PD", "CrossMarginPingDuo", false},
      {"CM_PK", "CrossMarginPingKong", false},
      {"IM_KD", "CrossMarginKaiDuo", true},
      {"IM_KK", "CrossMarginKaiKong", true},
      {"IM_PD", "CrossMarginPingDuo", true},
      {"IM_PK", "CrossMarginPingKong", true},
      {"F_KD", "FutureKaiduoPingKong", false},
      {"F_PK", "FutureKaiduoPingKong", true},
      {"F_KK", "FutureKaiKongPingDuo", false},
      {"F_PD", "FutureKaiKongPingDuo", true},
      {"D_KD", "DeleveryKaiduoPingKong", false},
      {"D_PK", "DeleveryKaiduoPingKong", true},
      {"D_KK", "DeleveryKaiKongPingDuo", false},
      {"D_PD", "DeleveryKaiKongPingDuo", true},
  };
  EXPECT_EQ(routeTable().size(), std::size(expected));
  std::set<std::string_view> keys;
  for (const Route& r : routeTable()) EXPECT_TRUE(keys.insert(r.key).second) << r.key;
  for (const Expect& e : expected) {
    const Route* r = findRoute(e.key);
    ASSERT_NE(r, nullptr) << e.key;
    EXPECT_EQ(r->name, e.name) << e.key;
    EXPECT_EQ(r->flag, e.flag) << e.key;
    EXPECT_NE(r->operation, nullptr) << e.key;
  }
  // The same operation serves cross and isolated margin; only the flag differs.
  EXPECT_EQ(findRoute("CM_KD")->operation, findRoute("IM_KD")->operation);
  EXPECT_EQ(findRoute("F_KD")->operation, findRoute("F_PK")->operation);
  EXPECT_NE(findRoute("F_KD")->operation, findRoute("D_KD")->operation);
}

TEST(OrderRoutes, OtherKeysNameNothing) {
  for (const char* key : {"S_KK", "S_PK", "s_KD", "S_kd", "S_KD ", " S_KD", "X_KD", "SKD", "", "_",
                          "CM_", "IM_XX", "F-KD", "D_KD_"}) {
    EXPECT_EQ(findRoute(key), nullptr) << '"' << key << '"';
  }
}

TEST(OrderRoutes, RefreshByMarketTag) {
  struct Expect {
    const char* tag;
    const char* name;
  };
  const Expect expected[] = {{"S", "GetSpotAccount"},
                             {"F", "GetFutureAccount"},
                             {"D", "GetDeleveryAccount"},
                             {"CM", "GetMarginAccount"},
                             {"IM", "GetISOMarginAccount"}};
  EXPECT_EQ(refreshTable().size(), std::size(expected));
  for (const Expect& e : expected) {
    const Refresh* r = findRefresh(e.tag);
    ASSERT_NE(r, nullptr) << e.tag;
    EXPECT_EQ(r->name, e.name);
  }
  for (const char* tag : {"s", "X", "", "S ", "SPOT", "M"}) EXPECT_EQ(findRefresh(tag), nullptr);
}

}  // namespace
}  // namespace qex::orders
