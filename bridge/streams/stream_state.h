// The stream module's own state: how often a stream checks for the exchange's pings, how
// many stream tasks run, each family's connection budget and the streams' TLS settings.
// Start-up makes one; a test makes its own.
//
// Always made by std::make_shared: a stream task keeps it alive for as long as it runs
// (shared_from_this), as it keeps the context.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "bridge/core/connect_budget.h"
#include "bridge/core/markets.h"

namespace qex::streams {

class TlsContexts;
std::shared_ptr<TlsContexts> makeTlsContexts();  // stream_tls.h

struct StreamState : std::enable_shared_from_this<StreamState> {
  StreamState() = default;
  StreamState(const StreamState&) = delete;
  StreamState& operator=(const StreamState&) = delete;

  // How often a stream checks that the exchange still pings it (600 s in the product; tests
  // shorten it), and how many stream tasks run.
  std::atomic<int64_t> keepAliveMs{600000};
  std::atomic<int> tasks{0};

  // Stream connection attempts each family may start in a rolling window ([streams]
  // connect_budget); shared by its price and kline streams.
  std::array<ConnectBudget, kFamilyCount> connectBudgets;
  // The streams' TLS settings, made once per set of trusted authorities.
  std::shared_ptr<TlsContexts> tlsContexts = makeTlsContexts();
  ConnectBudget& connectBudget(Family family) {
    return connectBudgets[static_cast<std::size_t>(family)];
  }
};

}  // namespace qex::streams
