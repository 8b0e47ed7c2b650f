// The scheduler task: every second (end to start), the order part then the query part. In
// the fast order mode the order part runs on a task of its own instead, and the cycle runs
// the query part only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "bridge/core/context.h"
#include "bridge/hostlink/module_states.h"
#include "bridge/hostlink/order_batch.h"

namespace qex {

// The pause before each cycle. The product waits one second; a test may hold the task
// between cycles instead and let it run one cycle at a time.
using CycleWait = std::function<void()>;

// How order batches are polled.
struct OrderPacing {
  // 0: in every cycle, ten polls before the query part (the terminal's own pacing). Else the
  // fast mode: a task of its own polls this often while it has no batch to carry out.
  std::chrono::milliseconds fastPoll{0};
  // Fast mode only: the wait between polls (see PollWait). Empty: the product's, which
  // waits at most fastPoll; a test may hold the order task here instead.
  PollWait wait;
};

// Starts the task on its own thread (and in the fast mode the order task on another); they
// run until the process ends and keep the context and the module states alive. Without
// `wait` the cycle pauses one second before each cycle.
void startScheduler(std::shared_ptr<Context> ctx, std::shared_ptr<ModuleStates> states,
                    CycleWait wait = {}, OrderPacing orders = {});

}  // namespace qex
