// Events shaped like the exchange's, as the stream tests send them: a trade and a kline.
#pragma once

#include <string>

namespace testsupport {

inline std::string trade(const std::string& symbol, const std::string& price) {
  return R"({"e":"aggTrade","E":1700000000000,"s":")" + symbol + R"(","a":5,"p":")" + price +
         R"(","q":"0.010","f":1,"l":1,"T":1700000000000,"m":false,"M":true})";
}

// A kline of BTCUSDT that closes at closeMs (opened at 0), final or still forming.
inline std::string kline(long long closeMs, bool final, const std::string& interval = "1m") {
  return R"({"e":"kline","E":1,"s":"BTCUSDT","k":{"t":0,"T":)" + std::to_string(closeMs) +
         R"(,"s":"BTCUSDT","i":")" + interval +
         R"(","o":"100.10","c":"101.30","h":"102.00","l":"99.50","v":"12.5","n":3,"x":)" +
         (final ? "true" : "false") + "}}";
}

}  // namespace testsupport
