// Live closed klines: the "WSKLINE" command.
#pragma once

#include <string>

#include "bridge/core/context.h"

namespace qex {

// Starts one stream per element of the ";"-list and returns at once with the reply.
std::string wsklines(Context& ctx, const std::string& list);

// Each opens the market's kline stream of the symbol and interval and forwards every closed
// kline until the connection ends. They block for the life of the stream: wsklines runs each
// on a task of its own.
void subscribeSpotKline(Context& ctx, const std::string& symbol, const std::string& interval);
void subscribeFutureKline(Context& ctx, const std::string& symbol, const std::string& interval);
void subscribeDeleveryKline(Context& ctx, const std::string& symbol, const std::string& interval);

}  // namespace qex
