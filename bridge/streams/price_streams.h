// Live aggregate-trade prices: the "WSPRICE" command.
#pragma once

#include <string>

#include "bridge/core/context.h"
#include "bridge/streams/stream_state.h"

namespace qex {

// Starts one stream per tagged symbol of the ";"-list (a spot symbol once, for "S", "CM" and
// "IM" alike), each on a task of its own within the family's connection budget, and returns
// at once with "CTP#MSG=Websocket Price successfully". Unknown tags and symbols a stream name
// cannot hold are skipped (the latter logged); a stream that fails later reports to the
// terminal with its market's error key and the symbol.
std::string wsprice(Context& ctx, streams::StreamState& state, const std::string& list);

// Each opens the market's aggregate-trade stream of the symbol and forwards its prices
// until the connection ends. They block for the life of the stream: wsprice runs each on a
// task of its own.
void subscribeSpotSingleSymbol(Context& ctx, streams::StreamState& state,
                               const std::string& symbol);
void subscribeFutureSingleSymbol(Context& ctx, streams::StreamState& state,
                                 const std::string& symbol);
void subscribeDeleverySingleSymbol(Context& ctx, streams::StreamState& state,
                                   const std::string& symbol);

}  // namespace qex
