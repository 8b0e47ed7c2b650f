// Stream names at the exchange: the symbol in lower case and the stream kind.
#pragma once

#include <string>
#include <string_view>

#include "common/text.h"

namespace qex::streams {

inline std::string aggTradeStreamName(std::string_view symbol) {
  return lowerAscii(symbol) + "@aggTrade";
}

// The interval goes unchanged: "1m" and "1M" are different intervals.
inline std::string klineStreamName(std::string_view symbol, std::string_view interval) {
  return lowerAscii(symbol) + "@kline_" + std::string(interval);
}

}  // namespace qex::streams
