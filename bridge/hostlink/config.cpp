#include "bridge/hostlink/config.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "common/ini_reader.h"

namespace qex {
namespace {

// A whole number of milliseconds within the fast mode's limits, or 0 for none.
void applyFastPoll(VexilConfig& cfg, const std::string& v) {
  cfg.fastPoll = std::chrono::milliseconds(0);
  cfg.fastPollError.clear();
  const bool digits = !v.empty() && v.size() <= 9 &&
                      std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  const long value = digits ? std::stol(v) : -1;
  if (v.empty() || value == 0) return;
  if (value >= kFastPollMin && value <= kFastPollMax) {
    cfg.fastPoll = std::chrono::milliseconds(value);
    return;
  }
  cfg.fastPollError = "[orders] fast_poll_ms=" + v + " refused: it must be a whole number of " +
                      "milliseconds from " + std::to_string(kFastPollMin) + " to " +
                      std::to_string(kFastPollMax) + " (0 or empty: off); orders keep the " +
                      "default pacing";
}

void apply(VexilConfig& cfg, const IniEntry& e) {
  const std::string_view s(e.section), n(e.name);
  const std::string& v = e.value;
  if (s == "config") {
    if (n == "apikey") cfg.apikey = v;
    if (n == "secretkey") cfg.secretkey = v;
  } else if (s == "endpoints") {
    // A missing or empty key keeps the production value.
    if (v.empty()) return;
    auto& ep = cfg.endpoints;
    if (n == "spot") ep.spot = v;
    if (n == "futures") ep.futures = v;
    if (n == "delivery") ep.delivery = v;
    if (n == "spot_stream") ep.spotStream = v;
    if (n == "futures_stream") ep.futuresStream = v;
    if (n == "delivery_stream") ep.deliveryStream = v;
    if (n == "ca_file") ep.caFile = v;
  } else if (s == "orders") {
    if (n == "spot_broker_tag") cfg.spotBrokerTag = v;
    if (n == "futures_broker_tag") cfg.futuresBrokerTag = v;
    if (n == "fast_poll_ms") applyFastPoll(cfg, v);
  }
}

}  // namespace

Result<VexilConfig> readConfig(const std::string& path) {
  // The path is UTF-8; a wide path on Windows keeps folders with Chinese names reachable.
  const std::filesystem::path fsPath(std::u8string(path.begin(), path.end()));
  std::ifstream in(fsPath, std::ios::binary);
  if (!in) return fail("open " + path + ": " + std::strerror(errno));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("read " + path + ": " + std::strerror(errno));
  auto entries = parseIni(text);
  if (!entries) return fail(path + ": " + entries.error());
  VexilConfig cfg;
  for (const auto& e : *entries) apply(cfg, e);
  return cfg;
}

}  // namespace qex
