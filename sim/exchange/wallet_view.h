// Views across every wallet: their values, the dust conversion, and the whole ledger for the
// control interface.
#pragma once

#include <string>

#include "sim/exchange/view_support.h"

namespace exsim {

HttpResponse walletBalance(AccountCall& c);
HttpResponse dust(AccountCall& c);
// POST /sapi/v1/asset/dust-btc: the spot assets the dust conversion would take, their worth
// in BTC and BNB; converts nothing ("Get Assets That Can Be Converted Into BNB").
HttpResponse dustBtc(AccountCall& c);

// Balances and positions for GET /_sim/state.
std::string stateJson(Sim& sim);

}  // namespace exsim
