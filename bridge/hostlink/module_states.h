// Each module's own state, made once at start-up beside the shared context and handed to the
// scheduler: the command table and the order batches give each operation the part it uses.
// A test makes its own, beside its own context.
#pragma once

#include <memory>

#include "bridge/market/filter_cache.h"
#include "bridge/market/kline_waits.h"
#include "bridge/orders/order_state.h"
#include "bridge/streams/stream_state.h"

namespace qex {

struct ModuleStates {
  // The "FILTER" command's trading rules; only the scheduler's thread touches them.
  market::FilterCache filterCache;
  // "KLINE" commands waiting for the end of a ban; only the scheduler's thread touches them.
  market::KlineWaits klineWaits;
  // Broker tags and look-up times; set before the scheduler starts, read-only after.
  orders::OrderState orderState;
  // Keep-alive, task count and connection budgets; the stream tasks share it.
  std::shared_ptr<streams::StreamState> streamState = std::make_shared<streams::StreamState>();
};

}  // namespace qex
