#include "bridge/market/klines.h"
namespace qex {
std::string GetKline(const std::vector<std::string>&) { return {}; }
}  // namespace qex
