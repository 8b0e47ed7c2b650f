// Small balances: dust to BNB, cross and isolated margin to spot.
#pragma once
#include <string>
namespace qex {
std::string dust2bnb(const std::string& asset);
std::string CrsMargin2Spot(const std::string& asset, const std::string& amount);
std::string IsoMargin2Spot(const std::string& asset, const std::string& amount,
                           const std::string& symbol);
}  // namespace qex
