// Symbol catalogue and prices: the "PAIRS" and "PRICE" commands.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "bridge/core/context.h"

namespace qex {
std::string GetAllpairs(Context& ctx, const std::vector<std::string>& splitStr);
std::string GetTickerPrice(Context& ctx, const std::vector<std::string>& splitStr);
bool IsCoinMarginedSymbol(std::string_view symbol);
}  // namespace qex
