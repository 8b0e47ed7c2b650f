#include "bridge/exchange/weight_limits.h"

#include <array>

namespace qex::exchange {
namespace {

constexpr std::array<WeightLimitRow, 4> kLimits{{
    {WeightLimit::Spot, kSpotLimitName, 6000, {"X-MBX-USED-WEIGHT-1M", "X-MBX-USED-WEIGHT"}},
    {WeightLimit::Futures, kFuturesLimitName, 2400, {"X-MBX-USED-WEIGHT-1M", ""}},
    {WeightLimit::SapiIp, "a /sapi endpoint by address", 12000, {"X-SAPI-USED-IP-WEIGHT-1M", ""}},
    {WeightLimit::SapiUid,
     "a /sapi endpoint by account",
     180000,
     {"X-SAPI-USED-UID-WEIGHT-1M", ""}},
}};

constexpr std::array<const SapiEndpoint*, 8> kSapiEndpoints{
    &kWalletBalance, &kMarginPairs,       &kCrossMarginAccount, &kIsolatedMarginAccount,
    &kDust,          &kUniversalTransfer, &kMarginOrder,        &kMarginOrderLookup};

// The API of a path, by its first segment: where the API's own path begins, and its limit.
struct ApiPrefix {
  std::string_view prefix;
  std::optional<WeightLimit> limit;  // nullopt: per endpoint
};
constexpr std::array<ApiPrefix, 4> kApis{{
    {"/api/", WeightLimit::Spot},
    {"/fapi/", WeightLimit::Futures},
    {"/dapi/", WeightLimit::Futures},
    {"/sapi/", std::nullopt},
}};

}  // namespace

std::span<const WeightLimitRow> weightLimitTable() {
  return kLimits;
}

const WeightLimitRow& weightLimitRow(WeightLimit limit) {
  return kLimits[static_cast<size_t>(limit)];
}

std::span<const SapiEndpoint* const> sapiEndpoints() {
  return kSapiEndpoints;
}

bool isPerEndpointPath(std::string_view path) {
  return path.substr(0, 6) == "/sapi/";
}

std::string endpointName(std::string_view method, std::string_view path) {
  std::string name(method);
  name += ' ';
  name += path;
  return name;
}

std::optional<WeightCounter> weightCounterOf(std::string_view method, std::string_view path) {
  // The earliest API segment: a prefix before it (a proxy's) is not the exchange's.
  const ApiPrefix* api = nullptr;
  size_t at = std::string_view::npos;
  for (const ApiPrefix& candidate : kApis) {
    const size_t found = path.find(candidate.prefix);
    if (found < at) {
      at = found;
      api = &candidate;
    }
  }
  if (api == nullptr) return std::nullopt;
  if (api->limit) return WeightCounter{std::string(weightLimitRow(*api->limit).name), *api->limit};
  const std::string_view own = path.substr(at);
  WeightLimit limit = WeightLimit::SapiIp;
  for (const SapiEndpoint* e : kSapiEndpoints) {
    if (e->method == method && e->path == own) limit = e->limit;
  }
  return WeightCounter{endpointName(method, own), limit};
}

}  // namespace qex::exchange
