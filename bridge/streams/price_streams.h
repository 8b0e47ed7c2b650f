// Live aggregate-trade prices: the "WSPRICE" command and the texts its streams send.
#pragma once

#include <string>
#include <string_view>

#include "bridge/core/context.h"
#include "bridge/streams/stream_state.h"

namespace qex {

// Subscribes to one stream per tagged symbol of the ";"-list (a spot symbol once, for "S",
// "CM" and "IM" alike) through each family's hub, within its connection budget, and returns
// at once with "CTP#MSG=Websocket Price successfully". Unknown tags and symbols a stream name
// cannot hold are skipped (the latter logged); a stream that fails later reports to the
// terminal with its market's error key and the symbol.
std::string wsprice(Context& ctx, streams::StreamState& state, const std::string& list);

// The text its family's price stream sends the terminal (followed by the symbol) when it
// fails: "CTP#WS_SPOT_PRICE_RE=", ...
std::string_view priceStreamErrorKey(Family family);

}  // namespace qex
