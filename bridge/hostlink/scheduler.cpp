#include "bridge/hostlink/scheduler.h"

#include <chrono>
#include <thread>

#include "bridge/core/log.h"
#include "bridge/hostlink/commands.h"
#include "bridge/hostlink/order_batch.h"

namespace qex {

void startScheduler(std::shared_ptr<Context> ctx, std::shared_ptr<ModuleStates> states,
                    CycleWait wait, OrderPacing orders) {
  if (!wait) wait = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  const bool fast = orders.fastPoll.count() > 0;
  if (fast) {
    if (!orders.wait) orders.wait = pollWaitOf(orders.fastPoll);
    std::thread([ctx, states, pollWait = std::move(orders.wait)] {
      pollOrdersForever(*ctx, states->orderState, pollWait);
    }).detach();
  }
  std::thread([ctx = std::move(ctx), states = std::move(states), wait = std::move(wait), fast] {
    VLOG("开始执行定时器...");
    for (;;) {
      wait();
      if (!fast) doOrderTask(*ctx, states->orderState);
      doTask(*ctx, *states);
    }
  }).detach();
}

}  // namespace qex
