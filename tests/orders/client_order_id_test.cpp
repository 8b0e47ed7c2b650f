#include "bridge/orders/client_order_id.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qex::orders {
namespace {

void expectShape(const std::string& id, std::string_view tag) {
  ASSERT_EQ(id.size(), 32u) << id;
  EXPECT_EQ(id.substr(0, 10), tag);
  const std::string hex = id.substr(10);
  for (char c : hex) EXPECT_NE(std::string("0123456789abcdef").find(c), std::string::npos) << id;
  EXPECT_EQ(hex[12], '4') << "UUID version digit: " << id;
  EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos) << "UUID variant: " << id;
}

class ClientOrderIdTest : public ::testing::Test {
 protected:
  OrderState state_;
};

TEST_F(ClientOrderIdTest, EachFamilyHasItsOwnTagAndFreshIds) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string spot = newClientOrderId(state_, OrderFamily::SpotMargin);
    const std::string fut = newClientOrderId(state_, OrderFamily::FuturesDelivery);
    expectShape(spot, kDefaultSpotBrokerTag);
    expectShape(fut, kDefaultFuturesBrokerTag);
    EXPECT_TRUE(seen.insert(spot.substr(10)).second);
    EXPECT_TRUE(seen.insert(fut.substr(10)).second);
  }
  EXPECT_NE(kDefaultSpotBrokerTag, kDefaultFuturesBrokerTag);
}

TEST_F(ClientOrderIdTest, ConfiguredTagsAreUsedAndBadOnesFallBack) {
  setBrokerTags(state_, "x-ABCDEFGH", "x-12345678");
  expectShape(newClientOrderId(state_, OrderFamily::SpotMargin), "x-ABCDEFGH");
  expectShape(newClientOrderId(state_, OrderFamily::FuturesDelivery), "x-12345678");

  for (const char* tag : {"", "x-SHORT", "x-ELEVEN-CH", "x-ABC DEFG", "x-ABC%DEFG", "x-中文AB"}) {
    setBrokerTags(state_, tag, tag);
    EXPECT_EQ(brokerTag(state_, OrderFamily::SpotMargin), kDefaultSpotBrokerTag) << tag;
    EXPECT_EQ(brokerTag(state_, OrderFamily::FuturesDelivery), kDefaultFuturesBrokerTag) << tag;
  }
  // One good and one bad tag: each family decides on its own.
  setBrokerTags(state_, "x-ABCDEFGH", "bad");
  EXPECT_EQ(brokerTag(state_, OrderFamily::SpotMargin), "x-ABCDEFGH");
  EXPECT_EQ(brokerTag(state_, OrderFamily::FuturesDelivery), kDefaultFuturesBrokerTag);
}

}  // namespace
}  // namespace qex::orders
