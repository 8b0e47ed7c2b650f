#include "bridge/streams/stream_tasks.h"

#include <memory>
#include <string>

#include "bridge/core/log.h"

namespace qex::streams {
namespace {

// Uncounts the task once its body is over, however it ended, while the task still holds
// the context.
struct Uncount {
  Context& ctx;
  ~Uncount() { ctx.streamTasks.fetch_sub(1); }
};

}  // namespace

Status startStreamTask(Context& ctx, std::function<void(Context&)> body) {
  std::shared_ptr<Context> keep = ctx.shared_from_this();
  ctx.streamTasks.fetch_add(1);
  Status st = startTask([keep, body = std::move(body)] {
    Uncount uncount{*keep};
    body(*keep);
  });
  if (!st.ok()) ctx.streamTasks.fetch_sub(1);
  return st;
}

int runningTasks(const Context& ctx) {
  return ctx.streamTasks.load();
}

OpenOptions streamOptions(const Context& ctx) {
  OpenOptions options;
  options.caFile = ctx.endpoints.caFile;
  options.keepAlive = std::chrono::milliseconds(ctx.streamKeepAliveMs.load());
  return options;
}

void setKeepAliveInterval(Context& ctx, std::chrono::milliseconds interval) {
  ctx.streamKeepAliveMs.store(interval.count() > 0 ? interval.count() : 1);
}

BudgetTicket joinBudget(Context& ctx, Family family) {
  return std::make_shared<ConnectBudget::Ticket>(ctx.connectBudget(family).join());
}

void waitForBudget(Context& ctx, Family family, ConnectBudget::Ticket& ticket) {
  ctx.connectBudget(family).admit(ticket);
}

void logBudgetWaits(Context& ctx, const BudgetWaits& waits, std::string_view command) {
  std::string counts;
  for (const FamilyRow& row : familyTable()) {
    const int n = waits.count[static_cast<std::size_t>(row.family)];
    if (n == 0) continue;
    const ConnectBudget& budget = ctx.connectBudget(row.family);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(budget.window()).count();
    const std::string window = ms % 60000 == 0  ? std::to_string(ms / 60000) + " min"
                               : ms % 1000 == 0 ? std::to_string(ms / 1000) + " s"
                                                : std::to_string(ms) + " ms";
    if (!counts.empty()) counts += ", ";
    counts += std::to_string(n) + " " + std::string(row.name) + " (budget " +
              std::to_string(budget.attempts()) + " connection attempts per " + window + ")";
  }
  if (counts.empty()) return;
  VLOG(std::string(command) + ": subscriptions waiting for the stream connection budget: " +
       counts + "; each opens as soon as the budget allows, none is dropped");
}

}  // namespace qex::streams
