// A subscription: one stream of one market family asked for by the terminal, with what it
// makes of its events and its failures. A small value; the family's hub places it on a
// connection. Its handlers run one at a time: onOpen, onEvent and onError on the reading task
// of its connection; onOpenFailed on the task that tried to open the connection, or on the
// command's thread when the subscription is refused at once (a name too long) or no task can
// start. The handlers never send: what they return waits in the subscription's place in the
// family's delivery (stream_delivery.h), which sends it to the terminal.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/core/markets.h"
#include "common/result.h"

namespace qex::streams {

// What one event or failure gives the terminal: texts sent one after the other, then a line
// for the log (none when empty).
struct Outgoing {
  std::vector<std::string> texts;
  std::string logAfter;
};

// How a subscription's undelivered events wait while the terminal is busy.
enum class Waiting {
  NewestOnly,  // one at most; a newer event replaces it (prices)
  InOrder,     // each in order, up to kMaxWaiting (closed klines)
};

struct Subscription {
  Family family = Family::Spot;
  // The stream's name as sent to the exchange; events are routed by this exact text ("1m" and
  // "1M" are different intervals).
  std::string name;
  // How the subscription is named in log lines ("S_BTCUSDT", "F_ETHUSDT.1h").
  std::string label;
  Waiting waiting = Waiting::InOrder;
  // Each event of the stream, in order: what it gives the terminal, or nothing (a kline still
  // forming). At least `readable` bytes may be read from event.data() (the event and room
  // after it to parse it in place). An error result goes to onError and the stream goes on.
  std::function<Result<std::optional<Outgoing>>(std::string_view event, std::size_t readable)>
      onEvent;
  // The stream delivers from now on.
  std::function<void()> onOpen;
  // The stream could not be opened; its message is the last.
  std::function<Outgoing(const std::string& error)> onOpenFailed;
  // A message of the stream failed (the stream goes on), or the stream ended (its message is
  // the last; called once for the end).
  std::function<Outgoing(const std::string& error)> onError;
};

}  // namespace qex::streams
