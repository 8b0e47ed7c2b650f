// Stream names at the exchange: the symbol in lower case and the stream kind.
#pragma once

#include <string>
#include <string_view>

#include "common/record_fields.h"
#include "common/text.h"

namespace qex::streams {

// The exchange's alphabet for symbols and intervals: ASCII letters, digits, "_", "-" and ".".
// A name goes into the stream's opening request as it is, so nothing else may reach one.
inline bool inStreamAlphabet(std::string_view text) {
  for (unsigned char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Why a subscription element must not open, empty when it may: its symbol or interval holds
// a character outside the alphabet.
inline std::string streamNameFault(std::string_view symbol, std::string_view interval = {}) {
  const char* const rule = R"(may hold only letters, digits, "_", "-" and ".")";
  if (!inStreamAlphabet(symbol)) return std::string("the symbol ") + rule;
  if (!inStreamAlphabet(interval)) return std::string("the interval ") + rule;
  return {};
}

inline std::string aggTradeStreamName(std::string_view symbol) {
  return lowerAscii(symbol) + "@aggTrade";
}

// The interval goes unchanged: "1m" and "1M" are different intervals.
inline std::string klineStreamName(std::string_view symbol, std::string_view interval) {
  return lowerAscii(symbol) + "@kline_" + std::string(interval);
}

}  // namespace qex::streams
