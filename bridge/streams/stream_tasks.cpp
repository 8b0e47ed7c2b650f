#include "bridge/streams/stream_tasks.h"

#include <memory>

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

}  // namespace qex::streams
