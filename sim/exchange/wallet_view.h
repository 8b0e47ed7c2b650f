// Views across every wallet: their values, the dust conversion, and the whole ledger for the
// control interface.
#pragma once

#include <string>

#include "sim/exchange/view_support.h"

namespace exsim {

HttpResponse walletBalance(AccountCall& c);
HttpResponse dust(AccountCall& c);

// Balances and positions for GET /_sim/state.
std::string stateJson(Sim& sim);

}  // namespace exsim
