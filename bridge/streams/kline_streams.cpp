#include "bridge/streams/kline_streams.h"
namespace qex {
std::string wsklines(const std::string&) { return {}; }
}  // namespace qex
