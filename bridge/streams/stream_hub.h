// A market family's stream connections: the hub owns them, places each subscription on one,
// opens connections within the family's connection budget, paces the control messages it
// sends on each and hands a connection's end to every subscription on it. A connection is
// read by one task of its own, which routes each event to the subscriptions of its stream.
//
// With [streams] per_connection=1 every subscription opens a connection of its own at
// "<base>/ws/<name>" (events unwrapped). Otherwise subscriptions asked for together go onto as
// few connections as the cap allows, opened at "<base>/stream?streams=a/b/..."; later ones
// fill connections with room by SUBSCRIBE messages, merged while the pacing holds them back.
// Two subscriptions of one stream share it on the exchange's side and each gets every event.
// A SUBSCRIBE answered with an error fails every subscription it carried. The exchange's
// disconnection notice (serverShutdown) ends its connection at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/streams/stream_state.h"
#include "bridge/streams/stream_tasks.h"
#include "bridge/streams/subscription.h"

namespace qex::streams {

// The shortest time between two control messages vexil sends on one connection of the
// family: the exchange closes a connection that gets more than 5 messages a second on spot
// and 10 on futures and delivery, pongs included; these leave room for the pongs.
std::chrono::milliseconds controlMessageGap(Family family);

class StreamHub {
 public:
  explicit StreamHub(Family family) : family_(family) {}
  StreamHub(const StreamHub&) = delete;
  StreamHub& operator=(const StreamHub&) = delete;

  // Places subscriptions asked for together and returns at once; each reports to its own
  // handlers from then on. New connections join the budget's line in this order; `waits`
  // counts the subscriptions whose connection has to wait for it.
  void subscribe(Context& ctx, StreamState& state, std::vector<Subscription> subs,
                 BudgetWaits& waits);

  // Connections open or opening.
  int connections() const;

  struct Link;  // one connection and the subscriptions on it

 private:
  using SubPtr = std::shared_ptr<Subscription>;
  void runLink(Context& ctx, StreamState& state, const std::shared_ptr<Link>& link);
  void queueFlush(const std::shared_ptr<Link>& link);  // under mutex_
  std::string composeSubscribe(const std::shared_ptr<Link>& link);
  void route(Link& link, std::string_view message);
  std::vector<SubPtr> endLink(const std::shared_ptr<Link>& link);

  Family family_;
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Link>> links_;  // open or opening
};

}  // namespace qex::streams
