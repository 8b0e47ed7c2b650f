// What an order's answer proves, and the look-up that settles an unknown outcome.
//
// An order is sent once and never again. Its answer proves it placed (an integer `orderId`),
// proves it refused (an error status below 500, or a root `code` other than 0), or proves
// neither: no answer after the request may have gone out, a 5XX, the codes -1006 and -1007
// (execution status unknown, whatever the status), or an answer that decodes to neither.
// Then the order is looked up by its client order id on a new connection at the look-up
// times of the order state (about 1 s, 3 s and 6 s after the failure), each look-up with a
// short time limit of its own and all of them within one deadline: found (and it is our
// order: the client order id matches), it is judged as its answer would have been; "does not
// exist" (-2013) on every look-up, it failed with its original error; else the outcome stays
// unknown and the error text says so, so the trader checks before sending it again.
//
// A placed order is not yet a filled one. Where the answer (or the order found) shows a final
// status (the exchange ended it) the filled quantity decides:
//
//   | status                                             | executed        | result          |
//   | EXPIRED, EXPIRED_IN_MATCH, REJECTED, CANCELED      | 0               | failed          |
//   | the same                                           | 0 < exec < orig | placed, in part |
//   | any other (FILLED, NEW, PARTIALLY_FILLED, ...), or none | any        | placed          |
//
// Futures and delivery answer ACK (NEW, nothing executed yet): placed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/exchange/client.h"
#include "bridge/orders/order_state.h"
#include "common/result.h"

namespace qex::orders {

enum class Proof { Placed, Refused, Unknown };

struct Verdict {
  Proof proof = Proof::Unknown;
  int64_t orderId = 0;  // Placed
  std::string error;    // Refused, Unknown: the error text
  // Placed, when the exchange filled only part of it and ended the rest: how much of how much
  // and why, e.g. "order 28 filled 0.4 of 1.0, the rest expired: EXPIRED,
  // EXECUTION_RULE_PRICE_RANGE_EXCEEDED".
  std::string partFilled;
};

// What the answer of a request that must not be sent twice proves before its record is read:
// refused or unknown as above; nullopt for an answer below 400 without an error code, whose
// record the caller reads (no I/O).
std::optional<Verdict> judgeDelivery(const exchange::Sent& sent);

// An order as an answer or a look-up describes it; the texts are empty where it says nothing.
struct OrderRecord {
  int64_t orderId = 0;
  std::string clientOrderId, status, origQty, executedQty, expiryReason;
};

// The record of an answer below 400: an object with an integer `orderId`; anything else fails
// with the decoder's text.
Result<OrderRecord> decodeOrderRecord(std::string_view body);

// The table above for an order the exchange has (no I/O).
Verdict judgeOrderRecord(const OrderRecord& order);

// What an order request's fate proves (no I/O).
Verdict judgeOrderAnswer(const exchange::Sent& sent);

enum class Lookup { Found, Missing, Failed };

struct LookupVerdict {
  Lookup lookup = Lookup::Failed;
  Verdict order;      // Found: the order judged by the table
  std::string error;  // Failed: why the look-up told nothing
};

// What one look-up's fate tells (no I/O). An order whose client order id is not clientOrderId
// is someone else's: the look-up told nothing.
LookupVerdict judgeLookupAnswer(const exchange::Sent& sent, std::string_view clientOrderId);

// The look-up of an order request: a signed GET on the order's own path with its symbol, its
// client order id as origClientOrderId and, on margin, its isIsolated; on a new connection.
exchange::Request lookupRequest(const exchange::Request& order);

// The error text of an order whose outcome the look-ups could not settle.
std::string unknownOutcomeText(const std::string& clientOrderId, const std::string& error);

// A placed order: the exchange's id, and the part-filled note of its verdict.
struct Placement {
  int64_t orderId = 0;
  std::string partFilled;
};

// Sends the order once through client and settles an unknown outcome as above; logs each
// step. The placement, or the error text the line's failure text carries.
Result<Placement> placeOrder(const OrderState& state,
                             const std::shared_ptr<exchange::Client>& client,
                             const exchange::Request& order);

}  // namespace qex::orders
