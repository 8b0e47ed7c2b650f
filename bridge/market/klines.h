// Kline history: the "KLINE" command.
#pragma once
#include <string>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/market/kline_waits.h"

namespace qex {
// The last N klines of fields 1-4 (tag, symbol, interval, N) as "CTP#KLINE=" and one record
// per kline; an unknown tag gets a bare "CTP#KLINE=". A failed fetch answers
// "CTP#MSG=error in getkline ..." with the error and queues the command again in cmdq; one
// that failed only because the exchange bans its API waits in `waits` for the ban's end
// instead. An identical command that already waits gets no reply (it will be answered once);
// the oldest waiting command that leaves to make room is answered with its failure and
// " ; not tried again: ..." at once.
std::string GetKline(Context& ctx, market::KlineWaits& waits,
                     const std::vector<std::string>& splitStr);

// Sends the waiting kline commands whose API is no longer banned to cmdq's tail, in the order
// they began to wait.
void releaseWaitingKlines(Context& ctx, market::KlineWaits& waits);
}  // namespace qex
