// The futures (USD-M) and delivery (COIN-M) endpoints: one view for both contract markets,
// told apart by their answer shapes and order rules.
#pragma once

#include "sim/exchange/view_support.h"

namespace exsim {

HttpResponse futuresOrder(AccountCall& c);
// POST /fapi/v1/order/test: the order checked as a new order's parameters and filters are
// (LOT_SIZE, precision, MIN_NOTIONAL), never placed; no balance, permission or position mode
// is checked (the exchange's "Test Order" documents none of them). Answers {}.
HttpResponse futuresOrderTest(AccountCall& c);
HttpResponse futuresAccount(AccountCall& c);
// GET /fapi/v1/order and GET /dapi/v1/order: an order by client order id (or order id).
HttpResponse futuresOrderLookup(AccountCall& c);
HttpResponse deliveryOrderLookup(AccountCall& c);
HttpResponse deliveryOrder(AccountCall& c);
HttpResponse deliveryAccount(AccountCall& c);
// Both markets answer that the account holds positions in hedge mode.
HttpResponse positionMode(AccountCall& c);

}  // namespace exsim
