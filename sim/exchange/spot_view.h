// The spot account endpoints, and the market-order reading and answer the margin view shares.
#pragma once

#include <optional>
#include <string>

#include "sim/exchange/ledger.h"
#include "sim/exchange/view_support.h"

namespace exsim {

HttpResponse spotAccount(AccountCall& c);
HttpResponse spotOrder(AccountCall& c);
// POST /api/v3/order/test: the order checked as a new order is (parameters, LOT_SIZE,
// NOTIONAL, the client order id) and never placed: nothing moves and nothing is kept; no
// balance or permission is checked (the exchange's "Test new order" validates the order and
// its signature). Answers {}, or with computeCommissionRates=true the order's commission rates.
HttpResponse spotOrderTest(AccountCall& c);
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

// How a market order ends: filled whole, or as the call's fate says (the filled part never
// beyond the order's quantity).
struct OrderEnd {
  double executed = 0;
  std::string status = "FILLED";
  std::string expiryReason;
};
OrderEnd orderEnd(const AccountCall& c, const MarketOrder& o);

// The FULL answer of a market order as it ended (the fills of its filled part; the expiry
// reason where there is one); `extra` goes in before the fills.
std::string filledOrderJson(AccountCall& c, const MarketOrder& o, const OrderEnd& end,
                            const Fill& fill, int64_t orderId, const std::string& clientOrderId,
                            const std::string& extra);

// Keeps a market order as it ended in the ledger for look-ups.
void recordOrder(AccountCall& c, OrderBook book, const MarketOrder& o, const OrderEnd& end,
                 int64_t orderId, const std::string& clientOrderId);

// A kept spot or margin order as a look-up answers it; `extra` goes in before the last field.
std::string queriedOrderJson(const PlacedOrder& o, const std::string& extra);

}  // namespace exsim
