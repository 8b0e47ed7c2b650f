// Which operation an order line goes to (and the request it sends): one table keyed by market
// tag, "_" and action code, and which account snapshot follows it, keyed by market tag. Matching is
// exact. An order operation is handed the order state (broker tags, look-up times); a snapshot
// needs the shared context only.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/orders/order_requests.h"
#include "bridge/orders/order_result.h"
#include "bridge/orders/order_state.h"

namespace qex::orders {

using OrderOperation = OrderResult (*)(Context& ctx, const OrderState& state,
                                       const std::vector<std::string>& splitStr, bool flag);
using SnapshotOperation = std::string (*)(Context& ctx, const std::vector<std::string>& splitStr);

struct Route {
  std::string_view key;   // "S_KD"
  std::string_view name;  // the operation's name, for diagnostics and tests
  OrderOperation operation;
  // The request the operation sends, built without sending it (order_requests.h).
  RequestBuilder request;
  bool flag;  // iso for margin, kp for futures and delivery; unused on spot
};

struct Refresh {
  std::string_view tag;
  std::string_view name;
  SnapshotOperation operation;
};

std::span<const Route> routeTable();
std::span<const Refresh> refreshTable();

// The route of an order line's key ("S_KD"), the refresh of a market tag ("S"); null for any
// other text.
const Route* findRoute(std::string_view key);
const Refresh* findRefresh(std::string_view tag);

}  // namespace qex::orders
