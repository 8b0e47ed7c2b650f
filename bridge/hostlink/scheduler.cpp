#include "bridge/hostlink/scheduler.h"

#include <chrono>
#include <thread>

#include "bridge/hostlink/commands.h"
#include "bridge/hostlink/log.h"
#include "bridge/orders/order_batch.h"

namespace qex {

void startScheduler() {
  std::thread([] {
    VLOG("开始执行定时器...");
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      doOrderTask();
      doTask();
    }
  }).detach();
}

}  // namespace qex
