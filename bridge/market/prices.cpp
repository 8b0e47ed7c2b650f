#include "bridge/market/prices.h"
namespace qex {
std::string GetAllpairs(const std::vector<std::string>&) { return {}; }
std::string GetTickerPrice(const std::vector<std::string>&) { return {}; }
bool IsCoinMarginedSymbol(std::string_view) { return false; }
}  // namespace qex
