// Live closed klines: the "WSKLINE" command and the texts its streams send.
#pragma once

#include <string>
#include <string_view>

#include "bridge/core/context.h"
#include "bridge/streams/stream_state.h"

namespace qex {

// Subscribes to one stream per "TAG_SYMBOL.interval" of the ";"-list (a spot symbol once)
// through each family's hub, within its connection budget, and returns at once with
// "CTP#MSG=Websocket KLINE successfully". Elements without an interval, with an unknown tag
// or with names a stream cannot hold are skipped (logged but for the unknown tag); a stream
// that fails later reports to the terminal with its market's error key and the symbol.
std::string wsklines(Context& ctx, streams::StreamState& state, const std::string& list);

// The text its family's kline stream sends the terminal (followed by the symbol) when it
// fails: "CTP#WS_SPOT_KLINE_RE=", ...
std::string_view klineStreamErrorKey(Family family);

}  // namespace qex
