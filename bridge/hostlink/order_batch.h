// Order batches from the terminal: polled, routed line by line, reported.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "bridge/core/context.h"
#include "bridge/orders/order_state.h"

namespace qex {

using OrderPause = std::function<void(std::chrono::milliseconds)>;

// One call per scheduler cycle: ten polls, at most one batch after each. `pause` replaces
// the waits (10 ms before each poll, 100 ms after each order line); empty: they are slept.
void doOrderTask(Context& ctx, const orders::OrderState& state, const OrderPause& pause = {});

// Carries out one batch as it was queued ("CTP#Order=" and its lines): each line's order,
// its result, its finished notice and its market's fresh snapshot, one line after another.
void runOrderBatch(Context& ctx, const orders::OrderState& state, const std::string& batch,
                   const OrderPause& pause = {});

// The wait of the fast order task between two polls while it has nothing to do: returns a
// batch as soon as one is in cmdOrderQ, or nothing once the poll interval has passed.
using PollWait = std::function<std::optional<std::string>(Context& ctx)>;

// The product's wait: at most `interval`, returning early with a batch appended meanwhile.
PollWait pollWaitOf(std::chrono::milliseconds interval);

// The fast order mode's task body, for ever: a poll, then the batch it brought (or the next
// one to arrive within the wait), one batch at a time in arrival order; the next poll follows
// each batch at once and each empty wait.
[[noreturn]] void pollOrdersForever(Context& ctx, const orders::OrderState& state,
                                    const PollWait& wait, const OrderPause& pause = {});

}  // namespace qex
