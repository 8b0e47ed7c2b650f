// The two exchange events the streams forward: aggregate trades and klines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qex::streams {

struct KlineEvent {
  int64_t closeTimeMs = 0;
  std::string open, high, low, close, volume;
  bool final = false;
};

// The price text ("p") of an aggregate-trade event, as the exchange wrote it. `readable`
// is how many bytes may be read from message.data() (at least message.size()); with enough
// room after the message it is parsed in place.
Result<std::string> parsePriceEvent(std::string_view message, size_t readable = 0);

// The kline ("k") of a kline event: close time "T", texts "o" "h" "l" "c" "v", final "x".
Result<KlineEvent> parseKlineEvent(std::string_view message, size_t readable = 0);

}  // namespace qex::streams
