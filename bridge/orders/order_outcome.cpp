#include "bridge/orders/order_outcome.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <charconv>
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

// Statuses of an order the exchange has ended: what it did not fill by then never will be.
constexpr std::array<std::string_view, 4> kFinalStatuses = {"EXPIRED", "EXPIRED_IN_MATCH",
                                                            "REJECTED", "CANCELED"};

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

std::optional<double> decimalOf(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
  return value;
}

std::string textMember(const simdjson::dom::object& obj, std::string_view key) {
  std::string_view v;
  if (obj[key].get(v) == simdjson::SUCCESS) return std::string(v);
  return {};
}

}  // namespace

std::optional<Verdict> judgeDelivery(const exchange::Sent& sent) {
  if (sent.delivery == Delivery::NotSent) return Verdict{Proof::Refused, 0, sent.error, {}};
  if (sent.delivery == Delivery::NoAnswer) return Verdict{Proof::Unknown, 0, sent.error, {}};
  const auto code = rootCode(sent.body);
  if (code == kUnexpectedResponse || code == kBackendTimeout) {
    return Verdict{Proof::Unknown, 0, sent.exchangeError(), {}};
  }
  if (sent.status >= 500) return Verdict{Proof::Unknown, 0, sent.error, {}};
  if (sent.status >= 400) return Verdict{Proof::Refused, 0, sent.error, {}};
  if (code && *code != 0) return Verdict{Proof::Refused, 0, sent.exchangeError(), {}};
  return std::nullopt;
}

Result<OrderRecord> decodeOrderRecord(std::string_view body) {
  auto id = decodeOrderId(body);
  if (!id) return fail(id.error());
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  if (auto err = parser.parse(body.data(), body.size()).get(obj)) {
    return fail(simdjson::error_message(err));
  }
  OrderRecord r;
  r.orderId = id.value();
  r.clientOrderId = textMember(obj, "clientOrderId");
  r.status = textMember(obj, "status");
  r.origQty = textMember(obj, "origQty");
  r.executedQty = textMember(obj, "executedQty");
  r.expiryReason = textMember(obj, "expiryReason");
  return r;
}

Verdict judgeOrderRecord(const OrderRecord& order) {
  const bool final =
      std::find(kFinalStatuses.begin(), kFinalStatuses.end(), order.status) != kFinalStatuses.end();
  if (!final) return {Proof::Placed, order.orderId, {}, {}};
  const auto executed = decimalOf(order.executedQty);
  // An ended order that does not say how much it filled proves neither.
  if (!executed) {
    return {Proof::Unknown,
            0,
            "order " + std::to_string(order.orderId) + " " + order.status +
                ", executedQty: " + simdjson::error_message(simdjson::NO_SUCH_FIELD),
            {}};
  }
  const std::string why =
      order.expiryReason.empty() ? order.status : order.status + ", " + order.expiryReason;
  if (*executed <= 0) {
    const std::string reason = order.expiryReason.empty() ? "" : ": " + order.expiryReason;
    return {Proof::Refused, 0, "<order " + order.status + ", nothing filled" + reason + ">", {}};
  }
  const auto orig = decimalOf(order.origQty);
  if (orig && *executed >= *orig) return {Proof::Placed, order.orderId, {}, {}};
  const std::string of = orig ? order.origQty : std::string("an unknown quantity");
  return {Proof::Placed,
          order.orderId,
          {},
          "order " + std::to_string(order.orderId) + " filled " + order.executedQty + " of " + of +
              ", the rest expired: " + why};
}

Verdict judgeOrderAnswer(const exchange::Sent& sent) {
  if (auto proven = judgeDelivery(sent)) return *proven;
  auto record = decodeOrderRecord(sent.body);
  if (!record) return {Proof::Unknown, 0, record.error(), {}};
  return judgeOrderRecord(record.value());
}

LookupVerdict judgeLookupAnswer(const exchange::Sent& sent, std::string_view clientOrderId) {
  if (sent.delivery != Delivery::Answered) return {Lookup::Failed, {}, sent.error};
  const auto code = rootCode(sent.body);
  if (code == kNoSuchOrder) return {Lookup::Missing, {}, {}};
  if (sent.status >= 400) return {Lookup::Failed, {}, sent.error};
  if (code && *code != 0) return {Lookup::Failed, {}, sent.exchangeError()};
  auto record = decodeOrderRecord(sent.body);
  if (!record) return {Lookup::Failed, {}, record.error()};
  if (record->clientOrderId != clientOrderId) {
    return {Lookup::Failed, {}, "not our order: clientOrderId " + record->clientOrderId};
  }
  const Verdict order = judgeOrderRecord(record.value());
  if (order.proof == Proof::Unknown) return {Lookup::Failed, {}, order.error};
  return {Lookup::Found, order, {}};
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

Result<Placement> placeOrder(const OrderState& state,
                             const std::shared_ptr<exchange::Client>& client,
                             const exchange::Request& order) {
  using Clock = std::chrono::steady_clock;
  if (!client) return fail("exchange client not created");
  const std::string id = clientOrderIdOf(order);
  const auto settled = [&](const Verdict& v) -> Result<Placement> {
    if (v.proof == Proof::Refused) return fail(v.error);
    if (!v.partFilled.empty()) VLOG("order", id, v.partFilled);
    return Placement{v.orderId, v.partFilled};
  };
  const Verdict verdict = judgeOrderAnswer(client->send(order));
  if (verdict.proof != Proof::Unknown) {
    if (verdict.proof == Proof::Refused && !verdict.error.empty()) {
      VLOG("order", id, "not placed:", verdict.error);
    }
    return settled(verdict);
  }

  const auto failedAt = Clock::now();
  const auto deadline = failedAt + state.verdictDeadline;
  VLOG("order", id, "outcome unknown:", verdict.error, "- looking it up, never sending it again");
  exchange::Request lookup = lookupRequest(order);
  int missing = 0;
  int asked = 0;
  // A banned API (or look-up endpoint) answers nothing: the outcome stays unknown, at once rather
  // than after waiting.
  const auto banned = [&] {
    const auto ban = client->banRefusal(lookup.method, lookup.path);
    if (ban) VLOG("order", id, "look-up not sent:", *ban);
    return ban.has_value();
  };
  for (const std::chrono::milliseconds at : state.lookupAt) {
    if (banned()) return fail(unknownOutcomeText(id, verdict.error));
    std::this_thread::sleep_until(std::min(failedAt + at, deadline));
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      VLOG("order", id, "look-up deadline passed");
      break;
    }
    if (banned()) return fail(unknownOutcomeText(id, verdict.error));
    lookup.timeoutMs = std::min(state.lookupTimeLimit, left).count();
    ++asked;
    const LookupVerdict found = judgeLookupAnswer(client->send(lookup), id);
    if (found.lookup == Lookup::Found) {
      VLOG("order", id, "look-up", asked, "found it: orderId", found.order.orderId);
      if (found.order.proof == Proof::Refused) VLOG("order", id, found.order.error);
      return settled(found.order);
    }
    if (found.lookup == Lookup::Missing) {
      ++missing;
      VLOG("order", id, "look-up", asked, "says it does not exist");
    } else {
      VLOG("order", id, "look-up", asked, "failed:", found.error);
    }
  }
  if (asked > 0 && missing == asked && asked == static_cast<int>(state.lookupAt.size())) {
    VLOG("order", id, "was not placed");
    return fail(verdict.error);
  }
  VLOG("order", id, "outcome still unknown after", asked, "look-ups");
  return fail(unknownOutcomeText(id, verdict.error));
}

}  // namespace qex::orders
