// The tasks the live streams of the "WSPRICE" and "WSKLINE" commands run on.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "bridge/core/context.h"
#include "bridge/streams/stream_connection.h"
#include "common/result.h"

namespace qex::streams {

// Runs body on a stream task of its own. The task keeps the context alive while it runs and
// is counted in ctx.streamTasks until body has returned (or thrown).
Status startStreamTask(Context& ctx, std::function<void(Context&)> body);

// Number of stream tasks of the context that have started and not yet ended.
int runningTasks(const Context& ctx);

// The opening options of the context's streams: its trusted authorities and keep-alive.
OpenOptions streamOptions(const Context& ctx);

// How often the context's streams opened afterwards check for the exchange's pings (600 s
// unless changed; tests shorten it).
void setKeepAliveInterval(Context& ctx, std::chrono::milliseconds interval);

// A subscription's place in its family's connection budget, taken on the asking thread so
// that the line keeps the command's order; shared so that a task's body can hold it.
using BudgetTicket = std::shared_ptr<ConnectBudget::Ticket>;
BudgetTicket joinBudget(Context& ctx, Family family);

// On the stream's task, before its connection is made: waits until the family's budget lets
// the attempt through. The opening time limit starts after it.
void waitForBudget(Context& ctx, Family family, ConnectBudget::Ticket& ticket);

// How many subscriptions of one command wait for their family's budget.
struct BudgetWaits {
  std::array<int, kFamilyCount> count{};
  void add(Family family, const ConnectBudget::Ticket& ticket) {
    if (ticket.waits()) ++count[static_cast<std::size_t>(family)];
  }
};

// One log line naming how many subscriptions of the command wait, per family; none when no
// subscription waits.
void logBudgetWaits(Context& ctx, const BudgetWaits& waits, std::string_view command);

}  // namespace qex::streams
