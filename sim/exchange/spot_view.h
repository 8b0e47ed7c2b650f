// The spot account endpoints, and the market-order reading and answer the margin view shares.
#pragma once

#include <optional>
#include <string>

#include "sim/exchange/ledger.h"
#include "sim/exchange/view_support.h"

namespace exsim {

HttpResponse spotAccount(AccountCall& c);
HttpResponse spotOrder(AccountCall& c);
// GET /api/v3/order: an order of the spot book by client order id (or order id).
HttpResponse spotOrderLookup(AccountCall& c);

// A market order on a spot symbol, checked against the symbol's filters.
struct MarketOrder {
  const SymbolInfo* symbol = nullptr;
  bool buy = false;
  double qty = 0, px = 0;
};
// The order, or the error answer for the first parameter that fails.
std::optional<HttpResponse> readMarketOrder(const AccountCall& c, MarketOrder& out);

// The FULL answer of a filled market order; `extra` goes in before the fills.
std::string filledOrderJson(AccountCall& c, const MarketOrder& o, const Fill& fill, int64_t orderId,
                            const std::string& clientOrderId, const std::string& extra);

// Keeps a filled market order in the ledger for look-ups.
void recordOrder(AccountCall& c, OrderBook book, const MarketOrder& o, int64_t orderId,
                 const std::string& clientOrderId);

// A kept spot or margin order as a look-up answers it; `extra` goes in before the last field.
std::string queriedOrderJson(const PlacedOrder& o, const std::string& extra);

}  // namespace exsim
