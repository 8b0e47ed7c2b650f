// The two exchange events the streams forward: aggregate trades and klines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qex::streams {

// The decimal texts (price, kline prices and volume) must read as -?[0-9]+(\.[0-9]+)?: they
// go into the terminal's ","/";"-separated records, and anything else fails the message.
//
// A message whose "e" names another event than the stream's (the exchange announces a
// planned disconnect with {"e":"serverShutdown",...} on the same stream, for instance) is
// not the stream's event and no error: the parsers report its kind in `otherEvent` and fill
// nothing else. A message without "e" is read as the stream's event.

struct PriceEvent {
  std::string price;
  std::string otherEvent;
};

struct KlineEvent {
  int64_t closeTimeMs = 0;
  std::string open, high, low, close, volume;
  bool final = false;
  std::string otherEvent;
};

// The price text ("p") of an aggregate-trade event ("e" "aggTrade"), as the exchange wrote
// it. `readable` is how many bytes may be read from message.data() (at least
// message.size()); with enough room after the message it is parsed in place.
Result<PriceEvent> parsePriceEvent(std::string_view message, size_t readable = 0);

// The kline ("k") of a kline event ("e" "kline"): close time "T", texts "o" "h" "l" "c" "v",
// final "x". Keys are exact: the kline holds keys that differ only in case ("l" and "L").
Result<KlineEvent> parseKlineEvent(std::string_view message, size_t readable = 0);

}  // namespace qex::streams
