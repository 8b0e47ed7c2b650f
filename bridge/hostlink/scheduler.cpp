#include "bridge/hostlink/scheduler.h"

#include <chrono>
#include <thread>

#include "bridge/core/log.h"
#include "bridge/hostlink/commands.h"
#include "bridge/hostlink/order_batch.h"

namespace qex {

void startScheduler(std::shared_ptr<Context> ctx, CycleWait wait, OrderPacing orders) {
  if (!wait) wait = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  const bool fast = orders.fastPoll.count() > 0;
  if (fast) {
    if (!orders.wait) orders.wait = pollWaitOf(orders.fastPoll);
    std::thread([ctx, pollWait = std::move(orders.wait)] {
      pollOrdersForever(*ctx, pollWait);
    }).detach();
  }
  std::thread([ctx = std::move(ctx), wait = std::move(wait), fast] {
    VLOG("开始执行定时器...");
    for (;;) {
      wait();
      if (!fast) doOrderTask(*ctx);
      doTask(*ctx);
    }
  }).detach();
}

}  // namespace qex
