// What an order's answer proves, and the look-up that settles an unknown outcome.
//
// An order is sent once and never again. Its answer proves it placed (an integer `orderId`),
// proves it refused (an error status below 500, or a root `code` other than 0), or proves
// neither: no answer after the request may have gone out, a 5XX, the codes -1006 and -1007
// (execution status unknown, whatever the status), or an answer that decodes to neither.
// Then the order is looked up by its client order id on a new connection at the
// look-up times of the order state (about 1 s, 3 s and 6 s after the failure): found, it is placed
// with the id found; "does not exist" (-2013) on every look-up, it failed with its original error;
// else the outcome stays unknown and the error text says so, so the trader checks before sending it
// again.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge/exchange/client.h"
#include "bridge/orders/order_state.h"
#include "common/result.h"

namespace qex::orders {

enum class Proof { Placed, Refused, Unknown };

struct Verdict {
  Proof proof = Proof::Unknown;
  int64_t orderId = 0;  // Placed
  std::string error;    // Refused, Unknown: the error text
};

// What an order request's fate proves (no I/O).
Verdict judgeOrderAnswer(const exchange::Sent& sent);

enum class Lookup { Found, Missing, Failed };

struct LookupVerdict {
  Lookup lookup = Lookup::Failed;
  int64_t orderId = 0;  // Found
  std::string error;    // Failed: why the look-up told nothing
};

// What one look-up's fate tells (no I/O).
LookupVerdict judgeLookupAnswer(const exchange::Sent& sent);

// The look-up of an order request: a signed GET on the order's own path with its symbol, its
// client order id as origClientOrderId and, on margin, its isIsolated; on a new connection.
exchange::Request lookupRequest(const exchange::Request& order);

// The error text of an order whose outcome the look-ups could not settle.
std::string unknownOutcomeText(const std::string& clientOrderId, const std::string& error);

// Sends the order once through client and settles an unknown outcome as above; logs each
// step. The exchange's order id, or the error text the line's failure text carries.
Result<int64_t> placeOrder(const OrderState& state, const std::shared_ptr<exchange::Client>& client,
                           const exchange::Request& order);

}  // namespace qex::orders
