#include "bridge/core/markets.h"

#include <array>

#include "bridge/core/context.h"

namespace qex {
namespace {

using exchange::Endpoints;
using exchange::kFuturesLimitName;
using exchange::kSpotLimitName;
using exchange::WeightLimit;

// Constant-initialised, so tables elsewhere may read it while they are initialised.
constexpr std::array<FamilyRow, kFamilyCount> kFamilies{{
    {Family::Spot, "S", "spot", "SPOTPING", "/api/v3/ping", "/api/v3/klines",
     "/api/v3/ticker/price", "/api/v3/exchangeInfo", "/api/v3/time", "/api/v3/order",
     "/api/v3/account", &Endpoints::spot, &Endpoints::spotStream, &Context::Spotclient,
     std::chrono::seconds(20), WeightLimit::Spot, kSpotLimitName},
    {Family::Futures, "F", "futures", "FUTUREPING", "/fapi/v1/ping", "/fapi/v1/klines",
     "/fapi/v2/ticker/price", "/fapi/v1/exchangeInfo", "/fapi/v1/time", "/fapi/v1/order",
     "/fapi/v2/account", &Endpoints::futures, &Endpoints::futuresStream, &Context::Futureclient,
     std::chrono::minutes(3), WeightLimit::Futures, kFuturesLimitName},
    {Family::Delivery, "D", "delivery", "DELEVERYPING", "/dapi/v1/ping", "/dapi/v1/klines",
     "/dapi/v1/ticker/price", "/dapi/v1/exchangeInfo", "/dapi/v1/time", "/dapi/v1/order",
     "/dapi/v1/account", &Endpoints::delivery, &Endpoints::deliveryStream, &Context::Deleveryclient,
     std::chrono::minutes(3), WeightLimit::Futures, kFuturesLimitName},
}};

// Every tag but these two is a family's own. Constant-initialised like the families.
constexpr std::array<MarginRow, 2> kMargins{{
    {MarginKind::Cross, "CM", Family::Spot, exchange::kCrossMarginAccount.path},
    {MarginKind::Isolated, "IM", Family::Spot, exchange::kIsolatedMarginAccount.path},
}};

}  // namespace

std::span<const FamilyRow> familyTable() {
  return kFamilies;
}

const FamilyRow& familyRow(Family family) {
  return kFamilies[static_cast<std::size_t>(family)];
}

std::optional<Family> familyOfTag(std::string_view tag) {
  for (const FamilyRow& row : kFamilies) {
    if (row.tag == tag) return row.family;
  }
  for (const MarginRow& margin : kMargins) {
    if (margin.tag == tag) return margin.family;
  }
  return std::nullopt;
}

const MarginRow& marginRow(MarginKind kind) {
  return kMargins[static_cast<std::size_t>(kind)];
}

std::optional<TaggedName> splitTaggedName(std::string_view text) {
  const std::size_t underscore = text.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const std::string_view tag = text.substr(0, underscore);
  const std::optional<Family> family = familyOfTag(tag);
  if (!family) return std::nullopt;
  return TaggedName{*family, tag, text.substr(underscore + 1)};
}

}  // namespace qex
