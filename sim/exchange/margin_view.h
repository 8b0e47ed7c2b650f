// The cross and isolated margin endpoints: orders, accounts and transfers with the spot account.
#pragma once

#include "sim/exchange/view_support.h"

namespace exsim {

HttpResponse marginOrder(AccountCall& c);
// GET /sapi/v1/margin/order: an order of the cross book, or with isIsolated=TRUE of the
// isolated one.
HttpResponse marginOrderLookup(AccountCall& c);
HttpResponse marginAccount(AccountCall& c);
HttpResponse isolatedAccount(AccountCall& c);
HttpResponse marginTransfer(AccountCall& c);
HttpResponse isolatedTransfer(AccountCall& c);

}  // namespace exsim
