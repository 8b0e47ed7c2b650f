#include "bridge/market/kline_record.h"

#include <array>
#include <charconv>
#include <utility>

namespace qex::market {
namespace {

constexpr std::array<std::pair<std::string_view, int64_t>, 14> kIntervals{{
    {"1s", 1},
    {"1m", 60},
    {"3m", 180},
    {"5m", 300},
    {"15m", 900},
    {"30m", 1800},
    {"1h", 3600},
    {"2h", 7200},
    {"4h", 14400},
    {"6h", 21600},
    {"12h", 43200},
    {"1d", 86400},
    {"1w", 604800},
    {"1M", 2592000},
}};

void appendInt(std::string& out, int64_t v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace

int64_t unitToSeconds(std::string_view interval) {
  for (const auto& [text, seconds] : kIntervals) {
    if (text == interval) return seconds;
  }
  return 0;
}

void appendKlineRecord(std::string& out, std::string_view tag, std::string_view symbol,
                       std::string_view interval, int64_t closeTimeMs, int64_t tzOffset,
                       std::string_view open, std::string_view high, std::string_view low,
                       std::string_view close, std::string_view volume) {
  out += ';';
  out += tag;
  out += '_';
  out += symbol;
  out += ',';
  appendInt(out, unitToSeconds(interval) / 60);
  out += ',';
  appendInt(out, closeTimeMs / 1000 + tzOffset + 1);
  for (std::string_view v : {open, high, low, close, volume}) {
    out += ',';
    out += v;
  }
}

}  // namespace qex::market
