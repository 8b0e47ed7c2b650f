// The stream module's own state: how often a connection checks for the exchange's pings and
// how long it may go without one, how many streams one connection carries, how many stream
// tasks run, each family's connection budget and hub, and the streams' TLS settings.
// Start-up makes one; a test makes its own.
//
// Always made by std::make_shared: a stream task keeps it alive for as long as it runs
// (shared_from_this), as it keeps the context.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "bridge/core/connect_budget.h"
#include "bridge/core/markets.h"
#include "bridge/core/stream_limits.h"
#include "bridge/streams/stream_connection.h"

namespace qex::streams {

class TlsContexts;
std::shared_ptr<TlsContexts> makeTlsContexts();  // stream_tls.h
class StreamHub;
// One hub per family; defined beside the hub (stream_hub.cpp), which this header cannot
// include.
std::array<std::shared_ptr<StreamHub>, kFamilyCount> makeHubs();

// Three of the family's ping intervals.
inline int64_t defaultPingSilenceMs(Family family) {
  return 3 *
         std::chrono::duration_cast<std::chrono::milliseconds>(familyRow(family).streamPingInterval)
             .count();
}

struct StreamState : std::enable_shared_from_this<StreamState> {
  StreamState() = default;
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  // How often a stream checks that the exchange still pings it, and how long each family's
  // streams may go without a ping before the check closes them: three of the host's ping
  // intervals. Tests shorten them (stream_tasks.h).
  std::atomic<int64_t> keepAliveCheckMs{
      std::chrono::duration_cast<std::chrono::milliseconds>(kKeepAliveCheck).count()};
  std::array<std::atomic<int64_t>, kFamilyCount> pingSilenceMs{
      defaultPingSilenceMs(Family::Spot), defaultPingSilenceMs(Family::Futures),
      defaultPingSilenceMs(Family::Delivery)};
  // How long a SUBSCRIBE may go unanswered before its streams are placed once more (the
  // hub's answer limit). Tests shorten it (stream_tasks.h).
  std::atomic<int64_t> answerLimitMs{10000};
  // The age at which a shared stream connection is renewed ([streams] max_connection_age_s);
  // read when a connection opens.
  std::atomic<int64_t> maxConnectionAgeMs{kMaxConnectionAgeDefaultS * 1000};
  // How many stream tasks run.
  std::atomic<int> tasks{0};
  // Streams on one connection ([streams] per_connection, 1 to 1024); read when subscriptions
  // are placed.
  std::atomic<int> perConnection{kPerConnectionDefault};

  // Stream connection attempts each family may start in a rolling window ([streams]
  // connect_budget); shared by its price and kline streams.
  std::array<ConnectBudget, kFamilyCount> connectBudgets;
  // The streams' TLS settings, made once per set of trusted authorities.
  std::shared_ptr<TlsContexts> tlsContexts = makeTlsContexts();
  ConnectBudget& connectBudget(Family family) {
    return connectBudgets[static_cast<std::size_t>(family)];
  }
  // Each family's connections and the subscriptions on them.
  std::array<std::shared_ptr<StreamHub>, kFamilyCount> hubs = makeHubs();
  StreamHub& hub(Family family) { return *hubs[static_cast<std::size_t>(family)]; }
};

}  // namespace qex::streams
