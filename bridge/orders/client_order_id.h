// Client order ids: a ten-character broker tag per family followed by 22 hex digits of a
// random UUID v4 (32 characters in all), made afresh for every order.
#pragma once

#include <string>
#include <string_view>

#include "bridge/core/context.h"

namespace qex::orders {

enum class OrderFamily { SpotMargin, FuturesDelivery };

inline constexpr std::string_view kDefaultSpotBrokerTag = "x-QEXSPOT0";
inline constexpr std::string_view kDefaultFuturesBrokerTag = "x-QEXFUT00";

// True when tag can begin a client order id: exactly ten characters the exchange accepts
// in client order ids (letters, digits, '.', ':', '/', '_', '-').
bool validBrokerTag(std::string_view tag);

// Sets both tags of the context; an invalid or empty tag keeps that family's default.
void setBrokerTags(Context& ctx, std::string_view spotTag, std::string_view futuresTag);

std::string brokerTag(const Context& ctx, OrderFamily family);

// The first 22 hex digits (lower case) of a fresh random UUID v4 without its dashes.
std::string uuidHexPrefix();

std::string newClientOrderId(const Context& ctx, OrderFamily family);

}  // namespace qex::orders
