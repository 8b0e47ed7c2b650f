// Stream names at the exchange: the symbol in lower case and the stream kind.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace qex::streams {

inline std::string lowerSymbol(std::string_view symbol) {
  std::string out(symbol);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

inline std::string aggTradeStreamName(std::string_view symbol) {
  return lowerSymbol(symbol) + "@aggTrade";
}

// The interval goes unchanged: "1m" and "1M" are different intervals.
inline std::string klineStreamName(std::string_view symbol, std::string_view interval) {
  return lowerSymbol(symbol) + "@kline_" + std::string(interval);
}

}  // namespace qex::streams
