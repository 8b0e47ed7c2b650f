// Client order ids: a ten-character broker tag per family followed by 22 hex digits of a
// random UUID v4 (32 characters in all), made afresh for every order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bridge/orders/order_state.h"

namespace qex::orders {

enum class OrderFamily { SpotMargin, FuturesDelivery };

inline constexpr std::string_view kDefaultSpotBrokerTag = "x-QEXSPOT0";
inline constexpr std::string_view kDefaultFuturesBrokerTag = "x-QEXFUT00";

// True when tag can begin the family's client order ids: exactly ten characters the
// exchange accepts in them (spot and margin: letters, digits, '_', '-'; futures and delivery
// also '.', ':', '/').
bool validBrokerTag(std::string_view tag, OrderFamily family);

// Sets both tags of the order state; an invalid or empty tag keeps that family's default.
// Returns a line for each tag given but not used, saying why (for the log).
std::vector<std::string> setBrokerTags(OrderState& state, std::string_view spotTag,
                                       std::string_view futuresTag);

// The family's tag: the one set, else the built-in default.
std::string brokerTag(const OrderState& state, OrderFamily family);

// The first 22 hex digits (lower case) of a fresh random UUID v4 without its dashes.
std::string uuidHexPrefix();

// The family's tag followed by uuidHexPrefix(): a fresh id for one order.
std::string newClientOrderId(const OrderState& state, OrderFamily family);

}  // namespace qex::orders
