#include "bridge/check/faults.h"

#include <optional>
#include <span>

#include "bridge/check/answer_watch.h"
#include "bridge/check/dry_orders.h"
#include "bridge/check/rows.h"
#include "common/text.h"

namespace qex::check {
namespace {

// The exchange's own trouble (its error code lists): -1001 DISCONNECTED ("please try again"),
// -1006/-1007 (execution status unknown), -1008 SERVER_BUSY, -1016 SERVICE_SHUTTING_DOWN.
constexpr int64_t kExchangeCodes[] = {-1001, -1006, -1007, -1008, -1016};
// Words of the exchange's maintenance and overload texts (compared in lower case).
constexpr std::string_view kExchangeWords[] = {"maintenance", "system busy", "overloaded",
                                               "service unavailable", "try again later"};

// Codes an order line's own values cause: a filter (LOT_SIZE, NOTIONAL, ...: -1013 on spot,
// -4164 notional and -4003 quantity on futures), a quantity's precision (-1111), illegal
// characters or a missing, empty or unknown parameter (-1100 to -1106), an unknown symbol.
constexpr int64_t kLineCodes[] = {-1013, -1111, -4164, -4003, -1100,
                                  -1102, -1104, -1105, -1106, -1121};

constexpr const char* kExchangeHint =
    "the exchange had trouble (overload or maintenance), not your set-up: try again later";

bool contains(std::span<const int64_t> codes, int64_t code) {
  for (int64_t c : codes) {
    if (c == code) return true;
  }
  return false;
}

}  // namespace

Failure judgeErrorText(std::string_view error, std::string_view url, LineOrigin origin) {
  if (startsWith(error, kWriteRefused)) {
    return {Fault::Vexil,
            "a write it must not send",
            "report this to vexil's developers: the rehearsal refused its own write",
            {}};
  }
  const std::string lower = lowerAscii(error);
  for (std::string_view word : kExchangeWords) {
    if (lower.find(word) != std::string::npos) {
      return {Fault::Exchange, "busy or in maintenance", kExchangeHint, "the exchange's trouble"};
    }
  }
  const std::optional<int64_t> code = errorCode(error);
  if (code && contains(kExchangeCodes, *code)) {
    return {Fault::Exchange, "code " + std::to_string(*code), kExchangeHint,
            "the exchange's trouble"};
  }
  if (code && contains(kLineCodes, *code) && origin != LineOrigin::None) {
    if (origin == LineOrigin::Given) {
      return {Fault::Setup,
              "a filter or value your line breaks",
              "correct the line's symbol or quantity (see the FILTER row: minimum, step, "
              "notional), then rehearse it again",
              {}};
    }
    return {Fault::Vexil,
            "a filter the line vexil picked breaks",
            "give a line of your own (vexil --rehearse S,BTCUSDT,KD,<quantity>), and report "
            "this to vexil's developers",
            {}};
  }
  if (code && *code == -4061) {
    return {Fault::Setup, "one-way position mode",
            "switch the futures position mode to hedge mode at the exchange (one setting "
            "covers USD-M and COIN-M): every F and D order sends positionSide",
            "one-way position mode"};
  }
  if (code && *code == -2008) {
    // Demo keys are made on the demo trading site and production keys on the exchange's own:
    // neither works on the other's hosts.
    return {Fault::Setup,
            "the key belongs to the other environment (demo keys work only on demo hosts)",
            "use a key of this environment: for environment=demo one made on the demo trading "
            "site, else one made on the exchange's API management page",
            "the key refused"};
  }
  if (code && *code == -1002) {
    return {Fault::Setup, "a missing permission", hintForFailure(error), {}};
  }
  if (code && (*code == -2014 || *code == -2015 || *code == -1022)) {
    return {Fault::Setup, "the key refused", hintForFailure(error), "the key refused"};
  }
  if (code && *code == -1021) {
    return {Fault::Setup, "the clock", hintForFailure(error), "the clock"};
  }
  if (code || startsWith(error, "<APIError>")) {
    return {Fault::Setup, "refused by the exchange", hintForFailure(error), {}};
  }
  // No answer at all: the network, a proxy or the addresses in config.ini.
  return {Fault::Setup, mentionsTls(error) ? "certificate refused" : "no answer",
          hintForFailure(error), failureCause(error, url)};
}

Failure judgeFailure(const exchange::Sent& sent, std::string_view url, LineOrigin origin) {
  if (sent.delivery == exchange::Delivery::Answered && sent.status >= 500) {
    return {Fault::Exchange, "HTTP " + std::to_string(sent.status), kExchangeHint,
            "the exchange's trouble"};
  }
  return judgeErrorText(sent.error, url, origin);
}

std::optional<Failure> judgeAnswer(const exchange::Sent& sent, const exchange::Request& request,
                                   std::string_view url, LineOrigin origin, std::string& detail) {
  if (sent.delivery == exchange::Delivery::Answered && sent.status < 400) {
    const auto problems = watchAnswer(request.method, request.path, sent.body);
    if (problems.empty()) return std::nullopt;
    detail = request.method + " " + request.path + ": " + problems.front();
    return unreadableAnswer();
  }
  detail = sent.error;
  return judgeFailure(sent, url, origin);
}

Failure unreadableAnswer() {
  return {Fault::Vexil,
          "an answer vexil cannot read",
          "the exchange's answer is not what vexil reads: keep rehearsal.txt and report it to "
          "vexil's developers",
          {}};
}

bool worthRetry(const Failure& failure) {
  return failure.fault == Fault::Exchange;
}

std::string_view faultName(Fault fault) {
  switch (fault) {
    case Fault::Setup:
      return "your set-up";
    case Fault::Exchange:
      return "the exchange";
    case Fault::Vexil:
      return "vexil";
  }
  return "?";
}

std::string failsText(const Failure& failure) {
  return "fails: " + std::string(faultName(failure.fault)) + " (" + failure.why + ")";
}

}  // namespace qex::check
