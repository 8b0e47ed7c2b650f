// Symbol catalogue and prices: the "PAIRS" and "PRICE" commands.
#pragma once
#include <string>
#include <string_view>
#include <vector>
namespace qex {
std::string GetAllpairs(const std::vector<std::string>& splitStr);
std::string GetTickerPrice(const std::vector<std::string>& splitStr);
bool IsCoinMarginedSymbol(std::string_view symbol);
}  // namespace qex
