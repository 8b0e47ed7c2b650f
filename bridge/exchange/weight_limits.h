// The exchange's request-weight limits, as its documentation counts them. Every /api request
// adds to one counter of the spot API per address (6,000 a minute); /fapi and /dapi add to one
// counter of the futures APIs (USD-M and COIN-M share 2,400 a minute since 2026-06-30); each
// /sapi endpoint, a method and a path, has a counter of its own, by address (12,000) or by
// account (180,000). Every counter starts again at 0 with each minute of the exchange's clock,
// and each answer reports its counter in the header of its limit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qex::exchange {

enum class WeightLimit { Spot, Futures, SapiIp, SapiUid };

// The two limits shared by many paths, as people read them (a ban names them too).
inline constexpr std::string_view kSpotLimitName = "the spot API";
inline constexpr std::string_view kFuturesLimitName = "the futures and delivery APIs";

struct WeightLimitRow {
  WeightLimit limit;
  // As people read it; also the name of the one counter of Spot and Futures.
  std::string_view name;
  int64_t perMinute;
  // The headers that report the counter; the first one present counts.
  std::array<std::string_view, 2> headers;
};

// Spot, futures, /sapi by address, /sapi by account, in that order.
std::span<const WeightLimitRow> weightLimitTable();
const WeightLimitRow& weightLimitRow(WeightLimit limit);

// A /sapi endpoint vexil calls and the weight the exchange charges for it.
struct SapiEndpoint {
  std::string_view method;
  std::string_view path;
  WeightLimit limit;  // SapiIp or SapiUid
  int64_t weight;
};

inline constexpr SapiEndpoint kWalletBalance{"GET", "/sapi/v1/asset/wallet/balance",
                                             WeightLimit::SapiIp, 60};
inline constexpr SapiEndpoint kMarginPairs{"GET", "/sapi/v1/margin/allPairs", WeightLimit::SapiIp,
                                           1};
inline constexpr SapiEndpoint kCrossMarginAccount{"GET", "/sapi/v1/margin/account",
                                                  WeightLimit::SapiIp, 10};
inline constexpr SapiEndpoint kIsolatedMarginAccount{"GET", "/sapi/v1/margin/isolated/account",
                                                     WeightLimit::SapiIp, 10};
inline constexpr SapiEndpoint kDust{"POST", "/sapi/v1/asset/dust", WeightLimit::SapiUid, 10};
inline constexpr SapiEndpoint kUniversalTransfer{"POST", "/sapi/v1/asset/transfer",
                                                 WeightLimit::SapiUid, 900};
// 6 without borrowing; 1,500 since 2026-05-07 with sideEffectType MARGIN_BUY or
// AUTO_BORROW_REPAY (kBorrowingMarginOrderWeight): about 120 such orders a minute per account.
inline constexpr SapiEndpoint kMarginOrder{"POST", "/sapi/v1/margin/order", WeightLimit::SapiUid,
                                           6};
inline constexpr int64_t kBorrowingMarginOrderWeight = 1500;
inline constexpr SapiEndpoint kMarginOrderLookup{"GET", "/sapi/v1/margin/order",
                                                 WeightLimit::SapiIp, 10};

// Every /sapi endpoint above.
std::span<const SapiEndpoint* const> sapiEndpoints();

// True for a path of the exchange's per-endpoint limits (/sapi/...).
bool isPerEndpointPath(std::string_view path);

// "GET /sapi/v1/margin/order": how the exchange tells its /sapi endpoints apart.
std::string endpointName(std::string_view method, std::string_view path);

// The counter a request adds to, and its limit: the spot API's for /api, the futures APIs'
// for /fapi and /dapi, the endpoint's own for /sapi (its limit as sapiEndpoints() lists it,
// SapiIp for one it does not list). The path may carry a prefix before the API's own path, as
// behind a proxy; nullopt for a path of no API.
struct WeightCounter {
  std::string name;
  WeightLimit limit;
};
std::optional<WeightCounter> weightCounterOf(std::string_view method, std::string_view path);

}  // namespace qex::exchange
