#include "bridge/core/weight.h"

#include "bridge/core/context.h"
#include "common/text.h"

namespace qex {
namespace {

using exchange::WeightLimit;
using exchange::weightLimitRow;

// The header the terminal's "CTP#WEIGHTUSED=" has always carried.
constexpr std::string_view kTerminalWeightHeader = "X-MBX-USED-WEIGHT";

int64_t minuteOf(UsedWeights::Clock::time_point t) {
  return std::chrono::floor<std::chrono::minutes>(t.time_since_epoch()).count();
}

bool perEndpoint(WeightLimit limit) {
  return limit == WeightLimit::SapiIp || limit == WeightLimit::SapiUid;
}

// The value a counter's answer reports: the first header of its limit that the answer carries.
// A /sapi endpoint reports by address or by account, whichever the exchange counts it by.
std::optional<std::string> reportedValue(WeightLimit limit, const exchange::HeaderLookup& header) {
  static constexpr WeightLimit kPerEndpoint[] = {WeightLimit::SapiIp, WeightLimit::SapiUid};
  const std::span<const WeightLimit> limits =
      perEndpoint(limit) ? std::span<const WeightLimit>(kPerEndpoint) : std::span(&limit, 1);
  for (WeightLimit candidate : limits) {
    for (std::string_view name : weightLimitRow(candidate).headers) {
      if (name.empty()) continue;
      if (auto value = header(name)) return value;
    }
  }
  return std::nullopt;
}

}  // namespace

void UsedWeights::setClockOffset(std::chrono::milliseconds ahead) {
  offsetMs_.store(ahead.count());
}

UsedWeights::Clock::time_point UsedWeights::exchangeNow() const {
  return Clock::now() + std::chrono::milliseconds(offsetMs_.load());
}

void UsedWeights::note(std::string_view counter, int64_t used, Clock::time_point exchangeTime) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = reports_.find(counter);
  if (it == reports_.end()) it = reports_.emplace(std::string(counter), Report{}).first;
  // The last report stands, lower or not: answers of one minute come back in any order, and
  // a stale high one would hold queries back that the exchange takes.
  it->second = Report{used, minuteOf(exchangeTime)};
}

int64_t UsedWeights::used(std::string_view counter, Clock::time_point exchangeTime) const {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = reports_.find(counter);
  if (it == reports_.end() || it->second.minute != minuteOf(exchangeTime)) return 0;
  return it->second.used;
}

WeightSpend spendOn(WeightLimit sharedLimit) {
  return {sharedLimit, std::string(weightLimitRow(sharedLimit).name), 0};
}

WeightSpend spendOn(const exchange::SapiEndpoint& endpoint, int requests) {
  return {endpoint.limit, exchange::endpointName(endpoint.method, endpoint.path),
          endpoint.weight * requests};
}

std::optional<std::string> weightHold(const UsedWeights& weights,
                                      std::span<const WeightSpend> spends,
                                      UsedWeights::Clock::time_point exchangeTime) {
  for (const WeightSpend& spend : spends) {
    const int64_t used = weights.used(spend.counter, exchangeTime);
    const auto& row = weightLimitRow(spend.limit);
    if (!perEndpoint(spend.limit)) {
      if (used < kWeightGate) continue;
      return spend.counter + ": request weight " + std::to_string(used) +
             " used this minute, at or above vexil's gate of " + std::to_string(kWeightGate) +
             " (the exchange allows " + std::to_string(row.perMinute) + ")";
    }
    if (used + spend.weight <= row.perMinute) continue;
    return spend.counter + ": request weight " + std::to_string(used) + " of " +
           std::to_string(row.perMinute) + " used this minute, and this command needs " +
           std::to_string(spend.weight);
  }
  return std::nullopt;
}

void noteWeight(Context& ctx, std::string_view method, std::string_view path,
                const exchange::HeaderLookup& header) {
  if (auto shown = header(kTerminalWeightHeader); shown && !shown->empty()) {
    ctx.sendmsg2qexo("CTP#WEIGHTUSED=" + *shown);
  }
  const auto counter = exchange::weightCounterOf(method, path);
  if (!counter) return;
  const auto value = reportedValue(counter->limit, header);
  const auto used = value ? parseDecimal(*value) : std::nullopt;
  if (used && *used >= 0) ctx.usedWeights.note(counter->name, *used, ctx.usedWeights.exchangeNow());
}

void installWeightTransport(Context& ctx, exchange::HttpClient& http) {
  http.setWeightObserver(
      [&ctx](std::string_view method, std::string_view path, const exchange::HeaderLookup& header) {
        noteWeight(ctx, method, path, header);
      });
}

}  // namespace qex
