// Kline history: the "KLINE" command.
#pragma once
#include <string>
#include <vector>

#include "bridge/core/context.h"

namespace qex {
// The last N klines of fields 1-4 (tag, symbol, interval, N) as "CTP#KLINE=" and one record
// per kline; an unknown tag gets a bare "CTP#KLINE=". A failed fetch answers
// "CTP#MSG=error in getkline ..." with the error and queues the command again in cmdq.
std::string GetKline(Context& ctx, const std::vector<std::string>& splitStr);
}  // namespace qex
