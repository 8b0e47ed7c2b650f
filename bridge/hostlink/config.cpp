#include "bridge/hostlink/config.h"

#include <ini.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace qex {
namespace {

int onValue(void* user, const char* section, const char* name, const char* value) {
  auto* cfg = static_cast<VexilConfig*>(user);
  const std::string_view s(section), n(name);
  std::string v(value ? value : "");
  if (s == "config") {
    if (n == "apikey") cfg->apikey = std::move(v);
    if (n == "secretkey") cfg->secretkey = std::move(v);
  } else if (s == "endpoints") {
    // A missing or empty key keeps the production value.
    if (v.empty()) return 1;
    auto& e = cfg->endpoints;
    if (n == "spot") e.spot = v;
    if (n == "futures") e.futures = v;
    if (n == "delivery") e.delivery = v;
    if (n == "spot_stream") e.spotStream = v;
    if (n == "futures_stream") e.futuresStream = v;
    if (n == "delivery_stream") e.deliveryStream = v;
    if (n == "ca_file") e.caFile = v;
  } else if (s == "orders") {
    if (n == "spot_broker_tag") cfg->spotBrokerTag = v;
    if (n == "futures_broker_tag") cfg->futuresBrokerTag = v;
  }
  return 1;
}

}  // namespace

Result<VexilConfig> readConfig(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return fail("open " + path + ": " + std::strerror(errno));
  VexilConfig cfg;
  const int rc = ini_parse_file(f, onValue, &cfg);
  std::fclose(f);
  if (rc != 0) return fail(path + ": syntax error on line " + std::to_string(rc));
  return cfg;
}

}  // namespace qex
