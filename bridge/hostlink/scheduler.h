// The scheduler task: every second (end to start), the order part then the query part.
#pragma once

#include <functional>
#include <memory>

#include "bridge/core/context.h"

namespace qex {

// The pause before each cycle. The product waits one second; a test may hold the task
// between cycles instead and let it run one cycle at a time.
using CycleWait = std::function<void()>;

// Starts the task on its own thread; it runs until the process ends and keeps the context
// alive. Without `wait` it pauses one second before each cycle.
void startScheduler(std::shared_ptr<Context> ctx, CycleWait wait = {});

}  // namespace qex
