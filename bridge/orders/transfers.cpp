#include "bridge/orders/transfers.h"
namespace qex {
std::string dust2bnb(const std::string&) { return {}; }
std::string CrsMargin2Spot(const std::string&, const std::string&) { return {}; }
std::string IsoMargin2Spot(const std::string&, const std::string&, const std::string&) { return {}; }
}  // namespace qex
