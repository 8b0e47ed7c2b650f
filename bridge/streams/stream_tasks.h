// The tasks the live streams of the "WSPRICE" and "WSKLINE" commands run on.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/core/context.h"
#include "bridge/streams/stream_connection.h"
#include "bridge/streams/stream_state.h"
#include "common/result.h"

namespace qex::streams {

// Runs body on a stream task of its own. The task keeps the context and the stream state
// alive while it runs and is counted in state.tasks until body has returned (or thrown).
Status startStreamTask(Context& ctx, StreamState& state,
                       std::function<void(Context&, StreamState&)> body);

// Number of stream tasks of the state that have started and not yet ended.
int runningTasks(const StreamState& state);

// The opening options of a family's stream: the context's trusted authorities, the state's
// keep-alive for that family.
OpenOptions streamOptions(const Context& ctx, const StreamState& state, Family family);

// For tests: the state's streams opened afterwards check for the exchange's pings every
// `interval` and close when the last one is older than that, in every family.
void setKeepAliveInterval(StreamState& state, std::chrono::milliseconds interval);
// For tests: how often the check runs, and how long one family's streams may go without a
// ping.
void setKeepAliveCheck(StreamState& state, std::chrono::milliseconds check);
void setPingSilenceLimit(StreamState& state, Family family, std::chrono::milliseconds limit);

// For tests: how long a SUBSCRIBE may go unanswered.
void setAnswerLimit(StreamState& state, std::chrono::milliseconds limit);

// A subscription's place in its family's connection budget, taken on the asking thread so
// that the line keeps the command's order; shared so that a task's body can hold it.
using BudgetTicket = std::shared_ptr<ConnectBudget::Ticket>;
BudgetTicket joinBudget(StreamState& state, Family family);

// On the stream's task, before its connection is made: waits until the family's budget lets
// the attempt through. The opening time limit starts after it.
void waitForBudget(StreamState& state, Family family, ConnectBudget::Ticket& ticket);

// Makes every family's budget count the attempts an earlier run recorded in the file at
// utf8Path (beside debug.log), and from now on share its count there with every process of
// the folder, each admission under the file's lock (bridge/core/attempt_file.h). Meant for
// start-up, after the budgets are configured.
void rememberAttempts(StreamState& state, const std::string& utf8Path);

// How many subscriptions of one command wait for their family's budget.
struct BudgetWaits {
  std::array<int, kFamilyCount> count{};
  void add(Family family, const ConnectBudget::Ticket& ticket) {
    if (ticket.waits()) ++count[static_cast<std::size_t>(family)];
  }
};

// One log line naming how many subscriptions of the command wait, per family; none when no
// subscription waits.
void logBudgetWaits(StreamState& state, const BudgetWaits& waits, std::string_view command);

}  // namespace qex::streams
