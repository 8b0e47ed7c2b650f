// Live closed klines: the "WSKLINE" command.
#pragma once

#include <string>

#include "bridge/core/context.h"
#include "bridge/streams/stream_state.h"

namespace qex {

// Starts one stream per "TAG_SYMBOL.interval" of the ";"-list (a spot symbol once), each on
// a task of its own within the family's connection budget, and returns at once with
// "CTP#MSG=Websocket KLINE successfully". Elements without an interval, with an unknown tag
// or with names a stream cannot hold are skipped (logged but for the unknown tag); a stream
// that fails later reports to the terminal with its market's error key and the symbol.
std::string wsklines(Context& ctx, streams::StreamState& state, const std::string& list);

// Each opens the market's kline stream of the symbol and interval and forwards every closed
// kline until the connection ends. They block for the life of the stream: wsklines runs each
// on a task of its own.
void subscribeSpotKline(Context& ctx, streams::StreamState& state, const std::string& symbol,
                        const std::string& interval);
void subscribeFutureKline(Context& ctx, streams::StreamState& state, const std::string& symbol,
                          const std::string& interval);
void subscribeDeleveryKline(Context& ctx, streams::StreamState& state, const std::string& symbol,
                            const std::string& interval);

}  // namespace qex
