// The interval table and the text form of one kline, shared by the kline history reply
// and the live kline streams.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qex::market {

// Interval text to seconds: the 14 intervals the terminal uses; anything else is 0.
int64_t unitToSeconds(std::string_view interval);

// Appends one kline record:
// ";" tag "_" symbol "," minutes "," barTime "," open "," high "," low "," close "," volume
// where minutes = unitToSeconds(interval)/60 and barTime = closeTimeMs/1000 + tzOffset + 1.
void appendKlineRecord(std::string& out, std::string_view tag, std::string_view symbol,
                       std::string_view interval, int64_t closeTimeMs, int64_t tzOffset,
                       std::string_view open, std::string_view high, std::string_view low,
                       std::string_view close, std::string_view volume);

}  // namespace qex::market
