// Small balances: dust to BNB, cross and isolated margin to spot. Each request is a signed
// POST through the spot client, never sent again; each operation returns the text the
// terminal is shown, the failure text followed by the exchange's error (or the decoder's, for
// an answer that does not prove the request done).
//
// Transfers use the exchange's universal transfer (POST /sapi/v1/asset/transfer, the key
// needs its permission): cross margin to spot is one MARGIN_MAIN; isolated margin to spot is
// ISOLATEDMARGIN_MARGIN (fromSymbol) then MARGIN_MAIN, the second only after the first clearly
// succeeded. A step without a clear answer, or a refused second step, adds where the amount
// is or may be to the failure text: "; <amount> <asset> may have moved to cross margin" (or
// "is in cross margin", "may be in cross margin or spot", "may have moved to spot"). Each
// step is logged.
#pragma once
#include <string>

#include "bridge/core/context.h"

namespace qex {
// Converts the spot dust of asset to BNB.
std::string dust2bnb(Context& ctx, const std::string& asset);
// Moves amount of asset from the cross margin account to spot.
std::string CrsMargin2Spot(Context& ctx, const std::string& asset, const std::string& amount);
// Moves amount of asset from symbol's isolated margin account to spot.
std::string IsoMargin2Spot(Context& ctx, const std::string& asset, const std::string& amount,
                           const std::string& symbol);
}  // namespace qex
