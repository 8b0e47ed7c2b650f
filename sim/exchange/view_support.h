// What the account views share: the call they answer and the pieces of their answers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "sim/exchange/ledger.h"
#include "sim/exchange/market.h"
#include "sim/exchange/util.h"

namespace exsim {

class Sim;
struct HttpResponse;
struct OrderFate;

// One signed account request; `p` holds query and body parameters; `fate`, when set, ends a
// market order otherwise than filled whole.
struct AccountCall {
  Sim& sim;
  const Params& p;
  int64_t now;
  const OrderFate* fate = nullptr;
  const std::string* get(std::string_view name) const { return findParam(p, name); }
};

// Quantities and prices compare with this slack.
inline constexpr double kEps = 1e-12;

// True when qty is a whole number of steps.
bool isMultiple(double qty, double step);

HttpResponse okAnswer(std::string body);

// The -1102 answer for the first of the names that is missing or empty; nullopt when all
// are given.
std::optional<HttpResponse> missingParam(const AccountCall& c,
                                         std::initializer_list<std::string_view> names);

// What every market order starts with, checked in the exchange's order: symbol, side and
// type given, a symbol of the market, BUY or SELL, MARKET.
struct OrderHead {
  const SymbolInfo* symbol = nullptr;
  bool buy = false;
};
std::optional<HttpResponse> readOrderHead(const AccountCall& c, Market market, OrderHead& out);

// The -1102 text for a parameter that is missing or empty.
std::string mandatoryText(std::string_view name);

// The exchange's error answer to a ledger refusal, with the code it gives that refusal.
HttpResponse refusalAnswer(const std::string& text);

// Amounts as the account answers write them: eight decimals.
std::string d8(double v);

// The order a look-up names (symbol and origClientOrderId or orderId) in one book, or the
// error answer: -1102 for a missing parameter, -2013 when there is no such order.
std::optional<HttpResponse> findPlacedOrder(const AccountCall& c, OrderBook book,
                                            const PlacedOrder*& out);

// The client order id sent, or a generated one (seeded by the clock and the next order id).
std::string clientId(const AccountCall& c);

}  // namespace exsim
