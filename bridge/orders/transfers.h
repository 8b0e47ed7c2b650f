// Small balances: dust to BNB, cross and isolated margin to spot. Each is one signed POST
// through the spot client, never sent again; it returns the text the terminal is shown, the
// failure text followed by the exchange's error (or the decoder's, for an answer that does not
// prove the transfer done).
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
