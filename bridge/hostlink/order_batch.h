// Order batches from the terminal: polled, routed line by line, reported.
#pragma once

#include <chrono>
#include <functional>

#include "bridge/core/context.h"

namespace qex {
// One call per scheduler cycle: ten polls, at most one batch after each. `pause` replaces
// the waits (10 ms before each poll, 100 ms after each order line); empty: they are slept.
void doOrderTask(Context& ctx, const std::function<void(std::chrono::milliseconds)>& pause = {});
}  // namespace qex
