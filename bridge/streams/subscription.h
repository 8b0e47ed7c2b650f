// A subscription: one stream of one market family asked for by the terminal, with what it
// does with its events and its failures. A small value; the family's hub places it on a
// connection and calls its handlers from that connection's reading task.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/core/markets.h"
#include "common/result.h"

namespace qex::streams {

struct Subscription {
  Family family = Family::Spot;
  // The stream's name as sent to the exchange; events are routed by this exact text ("1m" and
  // "1M" are different intervals).
  std::string name;
  // Each event of the stream, in order. At least `readable` bytes may be read from
  // event.data() (the event and room after it to parse it in place). An error result goes to
  // onError and the stream goes on.
  std::function<Status(std::string_view event, std::size_t readable)> onEvent;
  // The stream delivers from now on.
  std::function<void()> onOpen;
  // The stream could not be opened; nothing follows.
  std::function<void(const std::string& error)> onOpenFailed;
  // A message of the stream failed (the stream goes on), or the stream ended (nothing
  // follows; called once for the end).
  std::function<void(const std::string& error)> onError;
};

}  // namespace qex::streams
