// Symbol catalogue and prices: the "PAIRS" and "PRICE" commands.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "bridge/core/context.h"

namespace qex {
// The margin pairs as "CTP#Pairs=" and their compact JSON list; a failed call or an
// unreadable list answers "CTP#MSG=error in get pairs" and the error.
std::string GetAllpairs(Context& ctx, const std::vector<std::string>& splitStr);

// The latest price of each tagged symbol of the "."-list in field 1 as "CTPPRICE=" and one
// ";"-record each (unknown tags and unlisted symbols left out); the first failed call ends
// the reply as "CTP#MSG=error in get ticker price" and the error.
std::string GetTickerPrice(Context& ctx, const std::vector<std::string>& splitStr);

// True for a COIN-M delivery symbol ("BTCUSD_PERP", "BTCUSD_250627", "BTCUSD"): its filter
// record carries the contract size.
bool IsCoinMarginedSymbol(std::string_view symbol);
}  // namespace qex
