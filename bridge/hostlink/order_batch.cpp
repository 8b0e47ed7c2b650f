#include "bridge/hostlink/order_batch.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/core/log.h"
#include "bridge/orders/order_routes.h"
#include "common/text.h"

namespace qex {
namespace {

constexpr int kPollsPerCall = 10;
constexpr auto kPollPause = std::chrono::milliseconds(10);
constexpr auto kAfterOrderPause = std::chrono::milliseconds(100);
constexpr size_t kPrefixLength = 10;  // "CTP#Order="
constexpr size_t kSnapshotLogLimit = 1000;

void runLine(Context& ctx, const orders::OrderState& state, const std::string& piece,
             const OrderPause& pause) {
  const std::vector<std::string> fields = splitAll(piece, ',');
  VLOG(bracketed(fields));
  if (fields.size() < 6) return;

  orders::OrderResult result;
  if (const auto* route = orders::findRoute(fields[0] + "_" + fields[2])) {
    result = route->operation(ctx, state, fields, route->flag);
  }
  VLOG(result.text);
  ctx.sendmsg2qexo("CTP#MSG=" + result.text);
  ctx.sendmsg2qexo("CTP#orderfinished=" + fields[4] + "," + fields[5]);
  // Filled only in part: the success text stays, and this says what became of the rest.
  if (!result.partFilled.empty()) {
    VLOG(result.partFilled);
    ctx.sendmsg2qexo("CTP#MSG=" + result.partFilled);
  }

  // Give the exchange a moment so the snapshot shows the order's effect.
  pause(kAfterOrderPause);
  if (const auto* refresh = orders::findRefresh(fields[0])) {
    const std::string snapshot = refresh->operation(ctx, {});
    ctx.sendmsg2qexo(snapshot);
    VLOG(std::string_view(snapshot).substr(0, kSnapshotLogLimit));
  }
}

OrderPause orSleep(const OrderPause& given) {
  if (given) return given;
  return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

}  // namespace

void runOrderBatch(Context& ctx, const orders::OrderState& state, const std::string& batch,
                   const OrderPause& given) {
  const OrderPause pause = orSleep(given);
  const std::string body = batch.substr(std::min(kPrefixLength, batch.size()));
  VLOG("order cmd from host is:", body);
  for (const std::string& piece : splitAll(body, '%')) runLine(ctx, state, piece, pause);
}

void doOrderTask(Context& ctx, const orders::OrderState& state, const OrderPause& given) {
  const OrderPause pause = orSleep(given);
  for (int pass = 0; pass < kPollsPerCall; ++pass) {
    pause(kPollPause);
    // The terminal answers the poll synchronously, so a batch it sends is queued by now.
    ctx.sendmsg2qexo("CTP#getorder");
    if (auto batch = ctx.cmdOrderQ.tryTake()) runOrderBatch(ctx, state, *batch, pause);
  }
}

PollWait pollWaitOf(std::chrono::milliseconds interval) {
  return [interval](Context& ctx) { return ctx.cmdOrderQ.takeWithin(interval); };
}

void pollOrdersForever(Context& ctx, const orders::OrderState& state, const PollWait& wait,
                       const OrderPause& pause) {
  for (;;) {
    ctx.sendmsg2qexo("CTP#getorder");
    std::optional<std::string> batch = ctx.cmdOrderQ.tryTake();
    // A batch the terminal sends between polls is taken as soon as it is queued.
    if (!batch) batch = wait(ctx);
    if (batch) runOrderBatch(ctx, state, *batch, pause);
  }
}

}  // namespace qex
