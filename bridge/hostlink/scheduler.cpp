#include "bridge/hostlink/scheduler.h"

#include <chrono>
#include <thread>

#include "bridge/core/log.h"
#include "bridge/hostlink/commands.h"
#include "bridge/hostlink/order_batch.h"

namespace qex {

void startScheduler(std::shared_ptr<Context> ctx, CycleWait wait) {
  if (!wait) wait = [] { std::this_thread::sleep_for(std::chrono::seconds(1)); };
  std::thread([ctx = std::move(ctx), wait = std::move(wait)] {
    VLOG("开始执行定时器...");
    for (;;) {
      wait();
      doOrderTask(*ctx);
      doTask(*ctx);
    }
  }).detach();
}

}  // namespace qex
