// Dry orders for `vexil --rehearse`: an order line becomes the very request its route's order
// operation would send (order_requests.h), sent instead to the exchange's test-order path,
// which validates it and trades nothing. Only two such paths exist: spot and USD-M futures.
// Cross and isolated margin lines go as the spot order of the same symbol, side and quantity;
// COIN-M delivery has no dry order. Under that, the rehearsal's HTTP client lets no write
// through but these paths and the dust look-up: whatever asks, nothing else is sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/core/markets.h"
#include "bridge/exchange/client.h"
#include "bridge/orders/order_state.h"
#include "common/result.h"

namespace qex::check {

// An order line in the terminal's form ("S,BTCUSDT,KD,0.0002,a,b"), checked.
struct OrderLine {
  std::string text;                 // as written
  std::vector<std::string> fields;  // split at ","
  std::string tag;                  // "S", "CM", "IM", "F", "D"
  Family family = Family::Spot;
  bool picked = false;  // made by vexil (no lines were given), not by the trader
};

// The line, or why it cannot be one: fewer than four fields, an unknown market tag or action
// (the route key tag_action must exist), an empty symbol or quantity.
Result<OrderLine> parseOrderLine(std::string_view text);

// What a line is sent as: the test-order request of its route's order (CM and IM: the spot
// route's of the same side, the borrow marker removed), or nullopt for a D line (no dry order).
// Fails when the route's order has no dry form, which the table below rules out for S and F.
Result<std::optional<exchange::Request>> dryOrderFor(const OrderLine& line,
                                                     const orders::OrderState& state);

// The dry sender: the request moved to its test-order path, for the two paths the exchange
// validates without trading; any other request is refused (nothing is sent).
Result<exchange::Request> dryRequest(const exchange::Request& order);

// The dust look-up: lists what could be converted to BNB and converts nothing.
inline constexpr std::string_view kDustLookupPath = "/sapi/v1/asset/dust-btc";

// The rehearsal's write guard: a refusal text for any POST, PUT or DELETE (or other method
// that is not GET) whose path is not a test-order path or the dust look-up; nullopt to let
// the request through. The text starts with kWriteRefused.
std::optional<std::string> refuseWrite(std::string_view method, const std::string& url);
inline constexpr std::string_view kWriteRefused = "refused by vexil --rehearse";

// The path of a URL, without its scheme, host, query and fragment.
std::string_view urlPath(std::string_view url);

// A decimal text of the exchange's records ("0.00100000") as a number; nullopt for any
// other text.
std::optional<double> decimalValue(std::string_view text);

// The quantity vexil rehearses with when no line is given: at least 1.2 times the larger of
// the minimum quantity and the minimum notional at the price, rounded up to the step, written
// with the step's decimals. minNotional may be empty (COIN-M has none). Fails when the
// texts are not decimal numbers or the step is not above 0.
Result<std::string> pickedQuantity(std::string_view minQty, std::string_view stepSize,
                                   std::string_view minNotional, std::string_view price);

}  // namespace qex::check
