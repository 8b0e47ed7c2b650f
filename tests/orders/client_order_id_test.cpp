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
  EXPECT_TRUE(setBrokerTags(state_, "x-ABCDEFGH", "x-12345678").empty());
  expectShape(newClientOrderId(state_, OrderFamily::SpotMargin), "x-ABCDEFGH");
  expectShape(newClientOrderId(state_, OrderFamily::FuturesDelivery), "x-12345678");

  // Spot and margin ids take letters, digits, "_" and "-" alone; futures and delivery ids
  // also ".", ":" and "/".
  struct Case {
    const char* tag;
    bool spot;
    bool futures;
  } cases[] = {
      {"x-AB_CD-EF", true, true},    {"x-AB.CDEFG", false, true},  {"x-AB:CDEFG", false, true},
      {"x-AB/CDEFG", false, true},   {"", false, false},           {"x-SHORT", false, false},
      {"x-ELEVEN-CH", false, false}, {"x-ABC DEFG", false, false}, {"x-ABC%DEFG", false, false},
      {"x-中文AB", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    const auto lines = setBrokerTags(state_, c.tag, c.tag);
    EXPECT_EQ(brokerTag(state_, OrderFamily::SpotMargin),
              c.spot ? std::string(c.tag) : std::string(kDefaultSpotBrokerTag));
    EXPECT_EQ(brokerTag(state_, OrderFamily::FuturesDelivery),
              c.futures ? std::string(c.tag) : std::string(kDefaultFuturesBrokerTag));
    // A line for each tag given but not used; none for an absent one.
    const size_t given = std::string_view(c.tag).empty() ? 0 : 1;
    EXPECT_EQ(lines.size(), (c.spot ? 0 : given) + (c.futures ? 0 : given));
  }
  const auto lines = setBrokerTags(state_, "x-AB.CDEFG", "x-AB.CDEFG");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            R"(spot_broker_tag in [orders] is not used: a tag is exactly ten characters, letters, )"
            R"(digits, "_" and "-"; the default x-QEXSPOT0 stays)");
  // One good and one bad tag: each family decides on its own.
  setBrokerTags(state_, "x-ABCDEFGH", "bad");
  EXPECT_EQ(brokerTag(state_, OrderFamily::SpotMargin), "x-ABCDEFGH");
  EXPECT_EQ(brokerTag(state_, OrderFamily::FuturesDelivery), kDefaultFuturesBrokerTag);
}

}  // namespace
}  // namespace qex::orders
