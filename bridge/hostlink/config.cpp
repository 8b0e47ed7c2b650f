#include "bridge/hostlink/config.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>

#include "common/ini_reader.h"

namespace qex {
namespace {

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
  } else if (s == "streams") {
    if (n == "connect_budget") {
      // A positive whole number in plain digits; anything else keeps the default.
      const bool digits =
          !v.empty() && v.size() <= 9 && v.find_first_not_of("0123456789") == std::string::npos;
      const int budget = digits ? std::stoi(v) : 0;
      if (budget > 0) {
        cfg.connectBudget = budget;
        cfg.connectBudgetRefusal.clear();
      } else {
        cfg.connectBudgetRefusal = "config.ini: [streams] connect_budget=" + v +
                                   " is not a positive whole number; the default " +
                                   std::to_string(VexilConfig{}.connectBudget) +
                                   " connection attempts per 5 minutes stays";
        cfg.connectBudget = VexilConfig{}.connectBudget;
      }
    }
  } else if (s == "orders") {
    if (n == "spot_broker_tag") cfg.spotBrokerTag = v;
    if (n == "futures_broker_tag") cfg.futuresBrokerTag = v;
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
