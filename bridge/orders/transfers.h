// Small balances: dust to BNB, cross and isolated margin to spot.
#pragma once
#include <string>

#include "bridge/core/context.h"

namespace qex {
std::string dust2bnb(Context& ctx, const std::string& asset);
std::string CrsMargin2Spot(Context& ctx, const std::string& asset, const std::string& amount);
std::string IsoMargin2Spot(Context& ctx, const std::string& asset, const std::string& amount,
                           const std::string& symbol);
}  // namespace qex
