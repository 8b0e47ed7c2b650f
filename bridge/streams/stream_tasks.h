// The tasks the live streams of the "WSPRICE" and "WSKLINE" commands run on.
#pragma once

#include <chrono>
#include <functional>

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

}  // namespace qex::streams
