// The cross and isolated margin endpoints: orders, accounts and the transfers between the
// margin accounts and spot.
#pragma once

#include "sim/exchange/view_support.h"

namespace exsim {

HttpResponse marginOrder(AccountCall& c);
// GET /sapi/v1/margin/order: an order of the cross book, or with isIsolated=TRUE of the
// isolated one.
HttpResponse marginOrderLookup(AccountCall& c);
HttpResponse marginAccount(AccountCall& c);
HttpResponse isolatedAccount(AccountCall& c);
// POST /sapi/v1/asset/transfer, the universal transfer, with the types that touch cross
// margin: MARGIN_MAIN, MAIN_MARGIN, ISOLATEDMARGIN_MARGIN (fromSymbol) and
// MARGIN_ISOLATEDMARGIN (toSymbol); answers {"tranId":N}.
HttpResponse universalTransfer(AccountCall& c);

}  // namespace exsim
