// The request weight the exchange reports, one counter per limit it keeps
// (exchange/weight_limits.h), and the gates the query commands meet. Every REST answer passes
// the weight transport: it sends "CTP#WEIGHTUSED=" with the X-MBX-USED-WEIGHT header alone, as
// the terminal has always had it, and sets the request's counter from the header of its limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge/exchange/transport.h"
#include "bridge/exchange/weight_limits.h"

namespace qex {

struct Context;

// vexil's own gate on the spot API's and the futures APIs' counters: queries run while the
// counter is below it (the exchange allows 6,000 and 2,400).
inline constexpr int64_t kWeightGate = 1000;

// The counters as the exchange's answers last reported them. A reported value holds until the
// end of the exchange's minute in which it came (the local clock moved by the offset that
// start-up measures); after that the counter reads 0 until the next report. Safe from any
// thread.
class UsedWeights {
 public:
  using Clock = std::chrono::system_clock;

  // How far the exchange's clock is ahead of the local one.
  void setClockOffset(std::chrono::milliseconds ahead);
  // The exchange's time now, as far as the local clock and the offset tell.
  Clock::time_point exchangeNow() const;

  void note(std::string_view counter, int64_t used, Clock::time_point exchangeTime);
  int64_t used(std::string_view counter, Clock::time_point exchangeTime) const;

 private:
  struct Report {
    int64_t used = 0;
    int64_t minute = 0;  // of the exchange's clock, counted from 1970
  };
  std::atomic<int64_t> offsetMs_{0};
  mutable std::mutex mutex_;
  std::map<std::string, Report, std::less<>> reports_;
};

// One counter a command spends: for the spot and futures counters the gate alone counts; for a
// /sapi endpoint, the weight of the command's requests there against the endpoint's limit.
struct WeightSpend {
  exchange::WeightLimit limit;
  std::string counter;
  int64_t weight = 0;
};

WeightSpend spendOn(exchange::WeightLimit sharedLimit);  // Spot or Futures
WeightSpend spendOn(const exchange::SapiEndpoint& endpoint, int requests = 1);

// Why a command that spends these must be dropped at `exchangeTime`, for the log; nullopt when
// every counter lets it through. Spot and futures hold at kWeightGate; a /sapi counter holds
// when its count plus the command's weight there would pass the endpoint's limit.
std::optional<std::string> weightHold(const UsedWeights& weights,
                                      std::span<const WeightSpend> spends,
                                      UsedWeights::Clock::time_point exchangeTime);

// What one answer does: sends "CTP#WEIGHTUSED=<value>" when X-MBX-USED-WEIGHT is there and
// not empty, and sets the request's counter (method, URL path) from its limit's header when
// that holds a decimal integer; any other answer leaves the counter as it was.
void noteWeight(Context& ctx, std::string_view method, std::string_view path,
                const exchange::HeaderLookup& header);

// Installs noteWeight as the observer of every answer of the shared HTTP client; the
// context must outlive the client's calls.
void installWeightTransport(Context& ctx, exchange::HttpClient& http);

}  // namespace qex
