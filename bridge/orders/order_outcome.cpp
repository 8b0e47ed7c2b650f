#include "bridge/orders/order_outcome.h"

#include <chrono>
#include <thread>

#include "bridge/core/log.h"
#include "bridge/orders/exchange_call.h"

namespace qex::orders {
namespace {

using exchange::Delivery;

// The exchange's codes for "execution status unknown", whatever status carries them.
constexpr int64_t kUnexpectedResponse = -1006;
constexpr int64_t kBackendTimeout = -1007;
constexpr int64_t kNoSuchOrder = -2013;

const std::string* paramOf(const exchange::Request& r, std::string_view name) {
  for (const auto& p : r.params) {
    if (p.name == name) return &p.value;
  }
  return nullptr;
}

std::string clientOrderIdOf(const exchange::Request& order) {
  const std::string* id = paramOf(order, "newClientOrderId");
  return id != nullptr ? *id : std::string();
}

}  // namespace

Verdict judgeOrderAnswer(const exchange::Sent& sent) {
  if (sent.delivery == Delivery::NotSent) return {Proof::Refused, 0, sent.error};
  if (sent.delivery == Delivery::NoAnswer) return {Proof::Unknown, 0, sent.error};
  const auto code = rootCode(sent.body);
  if (code == kUnexpectedResponse || code == kBackendTimeout) {
    return {Proof::Unknown, 0, sent.exchangeError()};
  }
  if (sent.status >= 500) return {Proof::Unknown, 0, sent.error};
  if (sent.status >= 400) return {Proof::Refused, 0, sent.error};
  if (code && *code != 0) {
    return {Proof::Refused, 0, sent.exchangeError()};
  }
  auto id = decodeOrderId(sent.body);
  if (!id) return {Proof::Unknown, 0, id.error()};
  return {Proof::Placed, id.value(), {}};
}

LookupVerdict judgeLookupAnswer(const exchange::Sent& sent) {
  if (sent.delivery != Delivery::Answered) return {Lookup::Failed, 0, sent.error};
  const auto code = rootCode(sent.body);
  if (code == kNoSuchOrder) return {Lookup::Missing, 0, {}};
  if (sent.status >= 400) return {Lookup::Failed, 0, sent.error};
  if (code && *code != 0) {
    return {Lookup::Failed, 0, sent.exchangeError()};
  }
  auto id = decodeOrderId(sent.body);
  if (!id) return {Lookup::Failed, 0, id.error()};
  return {Lookup::Found, id.value(), {}};
}

exchange::Request lookupRequest(const exchange::Request& order) {
  exchange::Request lookup;
  lookup.method = "GET";
  lookup.path = order.path;
  lookup.auth = exchange::Auth::Signed;
  lookup.freshConnection = true;
  if (const std::string* symbol = paramOf(order, "symbol")) {
    lookup.params.push_back({"symbol", *symbol});
  }
  lookup.params.push_back({"origClientOrderId", clientOrderIdOf(order)});
  if (const std::string* iso = paramOf(order, "isIsolated")) {
    lookup.params.push_back({"isIsolated", *iso});
  }
  return lookup;
}

std::string unknownOutcomeText(const std::string& clientOrderId, const std::string& error) {
  return "outcome unknown, order " + clientOrderId + " may have been placed: " + error;
}

Result<int64_t> placeOrder(const OrderState& state, const std::shared_ptr<exchange::Client>& client,
                           const exchange::Request& order) {
  if (!client) return fail("exchange client not created");
  const Verdict verdict = judgeOrderAnswer(client->send(order));
  if (verdict.proof == Proof::Placed) return verdict.orderId;
  if (verdict.proof == Proof::Refused) return fail(verdict.error);

  const std::string id = clientOrderIdOf(order);
  const auto failedAt = std::chrono::steady_clock::now();
  VLOG("order", id, "outcome unknown:", verdict.error, "- looking it up, never sending it again");
  const exchange::Request lookup = lookupRequest(order);
  int missing = 0;
  int asked = 0;
  // A banned API (or look-up path) answers nothing: the outcome stays unknown, at once rather
  // than after waiting.
  const auto banned = [&] {
    const auto ban = client->banRefusal(lookup.path);
    if (ban) VLOG("order", id, "look-up not sent:", *ban);
    return ban.has_value();
  };
  for (const std::chrono::milliseconds at : state.lookupAt) {
    if (banned()) return fail(unknownOutcomeText(id, verdict.error));
    std::this_thread::sleep_until(failedAt + at);
    if (banned()) return fail(unknownOutcomeText(id, verdict.error));
    ++asked;
    const LookupVerdict found = judgeLookupAnswer(client->send(lookup));
    if (found.lookup == Lookup::Found) {
      VLOG("order", id, "look-up", asked, "found it: orderId", found.orderId);
      return found.orderId;
    }
    if (found.lookup == Lookup::Missing) {
      ++missing;
      VLOG("order", id, "look-up", asked, "says it does not exist");
    } else {
      VLOG("order", id, "look-up", asked, "failed:", found.error);
    }
  }
  if (asked > 0 && missing == asked) {
    VLOG("order", id, "was not placed");
    return fail(verdict.error);
  }
  VLOG("order", id, "outcome still unknown after", asked, "look-ups");
  return fail(unknownOutcomeText(id, verdict.error));
}

}  // namespace qex::orders
