#include "bridge/core/markets.h"

#include <array>

#include "bridge/core/context.h"

namespace qex {
namespace {

using exchange::Endpoints;

// Constant-initialised, so tables elsewhere may read it while they are initialised.
constexpr std::array<FamilyRow, kFamilyCount> kFamilies{{
    {Family::Spot, "S", "spot", "SPOTPING", "/api/v3/ping", "/api/v3/klines",
     "/api/v3/ticker/price", "/api/v3/exchangeInfo", "/api/v3/time", "/api/v3/order",
     "/api/v3/account", &Endpoints::spot, &Endpoints::spotStream, &Context::Spotclient},
    {Family::Futures, "F", "futures", "FUTUREPING", "/fapi/v1/ping", "/fapi/v1/klines",
     "/fapi/v2/ticker/price", "/fapi/v1/exchangeInfo", "/fapi/v1/time", "/fapi/v1/order",
     "/fapi/v2/account", &Endpoints::futures, &Endpoints::futuresStream, &Context::Futureclient},
    {Family::Delivery, "D", "delivery", "DELEVERYPING", "/dapi/v1/ping", "/dapi/v1/klines",
     "/dapi/v1/ticker/price", "/dapi/v1/exchangeInfo", "/dapi/v1/time", "/dapi/v1/order",
     "/dapi/v1/account", &Endpoints::delivery, &Endpoints::deliveryStream,
     &Context::Deleveryclient},
}};

struct TagRow {
  std::string_view tag;
  Family family;
};

constexpr std::array<TagRow, 5> kTags{{
    {"S", Family::Spot},
    {"CM", Family::Spot},
    {"IM", Family::Spot},
    {"F", Family::Futures},
    {"D", Family::Delivery},
}};

}  // namespace

std::span<const FamilyRow> familyTable() {
  return kFamilies;
}

const FamilyRow& familyRow(Family family) {
  return kFamilies[static_cast<std::size_t>(family)];
}

std::optional<Family> familyOfTag(std::string_view tag) {
  for (const TagRow& row : kTags) {
    if (row.tag == tag) return row.family;
  }
  return std::nullopt;
}

}  // namespace qex
