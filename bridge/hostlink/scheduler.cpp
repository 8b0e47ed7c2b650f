#include "bridge/hostlink/scheduler.h"

#include <chrono>
#include <thread>

#include "bridge/hostlink/commands.h"
#include "bridge/hostlink/log.h"
#include "bridge/orders/order_batch.h"

namespace qex {

void startScheduler(CycleWait wait) {
  if (!wait) wait = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  std::thread([wait = std::move(wait)] {
    VLOG("开始执行定时器...");
    for (;;) {
      wait();
      doOrderTask();
      doTask();
    }
  }).detach();
}

}  // namespace qex
