// Live aggregate-trade prices: the "WSPRICE" command.
#pragma once

#include <string>

namespace qex {

// Starts one stream per element of the ";"-list and returns at once with the reply.
std::string wsprice(const std::string& list);

// Each opens the market's aggregate-trade stream of the symbol and forwards its prices
// until the connection ends. They block for the life of the stream: wsprice runs each on a
// task of its own.
void subscribeSpotSingleSymbol(const std::string& symbol);
void subscribeFutureSingleSymbol(const std::string& symbol);
void subscribeDeleverySingleSymbol(const std::string& symbol);

}  // namespace qex
