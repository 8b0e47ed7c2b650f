// Stream names at the exchange: the symbol with its ASCII letters in lower case and the
// stream kind.
#pragma once

#include <string>
#include <string_view>

#include "common/record_fields.h"
#include "common/text.h"

namespace qex::streams {

// The exchange's alphabet for intervals: ASCII letters, digits, "_", "-" and ".".
inline bool inIntervalAlphabet(std::string_view text) {
  for (unsigned char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// True when the code point is a letter or a decimal digit of any script other than ASCII's
// (Unicode general categories L and Nd).
bool isUnicodeLetterOrDigit(char32_t codePoint);

// The symbol alphabet: the interval alphabet's characters, and letters and digits of any
// script in valid UTF-8 (the exchange lists symbols such as "币安人生USDT"). Blanks,
// punctuation, control characters and malformed UTF-8 are not in it.
bool inSymbolAlphabet(std::string_view text);

// Why a subscription element must not open, empty when it may: its symbol or interval holds
// a character outside its alphabet.
inline std::string streamNameFault(std::string_view symbol, std::string_view interval = {}) {
  if (!inSymbolAlphabet(symbol)) {
    return R"(the symbol may hold only letters and digits (of any script), "_", "-" and ".")";
  }
  if (!inIntervalAlphabet(interval)) {
    return R"(the interval may hold only letters, digits, "_", "-" and ".")";
  }
  return {};
}

// Only ASCII letters are lowered: the exchange's stream names keep other scripts as listed.
inline std::string aggTradeStreamName(std::string_view symbol) {
  return lowerAscii(symbol) + "@aggTrade";
}

// The interval goes unchanged: "1m" and "1M" are different intervals.
inline std::string klineStreamName(std::string_view symbol, std::string_view interval) {
  return lowerAscii(symbol) + "@kline_" + std::string(interval);
}

}  // namespace qex::streams
