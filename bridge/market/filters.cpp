#include "bridge/market/filters.h"
namespace qex {
std::string GetFilter(const std::vector<std::string>&) { return {}; }
}  // namespace qex
