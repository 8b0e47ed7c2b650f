// Live aggregate-trade prices: the "WSPRICE" command.
#pragma once

#include <string>

#include "bridge/core/context.h"

namespace qex {

// Starts one stream per element of the ";"-list and returns at once with the reply.
std::string wsprice(Context& ctx, const std::string& list);

// Each opens the market's aggregate-trade stream of the symbol and forwards its prices
// until the connection ends. They block for the life of the stream: wsprice runs each on a
// task of its own.
void subscribeSpotSingleSymbol(Context& ctx, const std::string& symbol);
void subscribeFutureSingleSymbol(Context& ctx, const std::string& symbol);
void subscribeDeleverySingleSymbol(Context& ctx, const std::string& symbol);

}  // namespace qex
