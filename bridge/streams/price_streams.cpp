#include "bridge/streams/price_streams.h"
namespace qex {
std::string wsprice(const std::string&) { return {}; }
}  // namespace qex
