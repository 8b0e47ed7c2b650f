#include "bridge/streams/stream_tasks.h"

#include <algorithm>
#include <memory>
#include <string>

#include "bridge/core/attempt_file.h"
#include "bridge/core/log.h"

namespace qex::streams {
namespace {

// Uncounts the task once its body is over, however it ended, while the task still holds
// the state.
struct Uncount {
  StreamState& state;
  ~Uncount() { state.tasks.fetch_sub(1); }
};

}  // namespace

Status startStreamTask(Context& ctx, StreamState& state,
                       std::function<void(Context&, StreamState&)> body) {
  std::shared_ptr<Context> keepContext = ctx.shared_from_this();
  std::shared_ptr<StreamState> keepState = state.shared_from_this();
  state.tasks.fetch_add(1);
  Status st = startTask([keepContext, keepState, body = std::move(body)] {
    Uncount uncount{*keepState};
    body(*keepContext, *keepState);
  });
  if (!st.ok()) state.tasks.fetch_sub(1);
  return st;
}

int runningTasks(const StreamState& state) {
  return state.tasks.load();
}

OpenOptions streamOptions(const Context& ctx, const StreamState& state, Family family) {
  OpenOptions options;
  options.caFile = ctx.endpoints.caFile;
  options.tls = state.tlsContexts;
  options.keepAliveCheck = std::chrono::milliseconds(state.keepAliveCheckMs.load());
  options.pingSilenceLimit =
      std::chrono::milliseconds(state.pingSilenceMs[static_cast<std::size_t>(family)].load());
  return options;
}

void setKeepAliveCheck(StreamState& state, std::chrono::milliseconds check) {
  state.keepAliveCheckMs.store(std::max<int64_t>(check.count(), 1));
}

void setPingSilenceLimit(StreamState& state, Family family, std::chrono::milliseconds limit) {
  state.pingSilenceMs[static_cast<std::size_t>(family)].store(std::max<int64_t>(limit.count(), 1));
}

void setKeepAliveInterval(StreamState& state, std::chrono::milliseconds interval) {
  setKeepAliveCheck(state, interval);
  for (const FamilyRow& row : familyTable()) setPingSilenceLimit(state, row.family, interval);
}

void setAnswerLimit(StreamState& state, std::chrono::milliseconds limit) {
  state.answerLimitMs.store(std::max<int64_t>(limit.count(), 1));
}

BudgetTicket joinBudget(StreamState& state, Family family) {
  return std::make_shared<ConnectBudget::Ticket>(state.connectBudget(family).join());
}

void waitForBudget(StreamState& state, Family family, ConnectBudget::Ticket& ticket) {
  state.connectBudget(family).admit(ticket);
}

void rememberAttempts(StreamState& state, const std::string& utf8Path) {
  auto file = std::make_shared<AttemptFile>(utf8Path);
  const auto now = AttemptFile::WallClock::now();
  for (const FamilyRow& row : familyTable()) {
    ConnectBudget& budget = state.connectBudget(row.family);
    const auto window =
        std::chrono::duration_cast<AttemptFile::WallClock::duration>(budget.window());
    budget.remember(
        file->recent(row.family, window, now),
        [file, family = row.family](AttemptFile::WallClock::time_point wallNow, int attempts,
                                    ConnectBudget::Clock::duration span) {
          return file->admit(family, attempts,
                             std::chrono::duration_cast<AttemptFile::WallClock::duration>(span),
                             wallNow);
        },
        now);
  }
}

void logBudgetWaits(StreamState& state, const BudgetWaits& waits, std::string_view command) {
  std::string counts;
  for (const FamilyRow& row : familyTable()) {
    const int n = waits.count[static_cast<std::size_t>(row.family)];
    if (n == 0) continue;
    const ConnectBudget& budget = state.connectBudget(row.family);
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
