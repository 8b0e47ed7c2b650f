// A market family's stream connections: the hub owns them, places each subscription on one,
// opens connections within the family's connection budget, paces the control messages it
// sends on each and hands a connection's end to every subscription on it. A connection is
// read by one task of its own, which routes each event to the subscriptions of its stream and
// posts what they make of it to the family's delivery (stream_delivery.h): reading never
// waits for the terminal. A kline subscription with kMaxWaiting closed klines still unsent
// when another closes ends ("the terminal fell behind"); the others go on.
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
#include "bridge/streams/stream_delivery.h"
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

  // Where the family's stream messages wait for the terminal.
  const Delivery& delivery() const { return delivery_; }

  struct Link;    // one connection and the subscriptions on it
  struct Member;  // a subscription placed here, with its place in the delivery

 private:
  using SubPtr = std::shared_ptr<Member>;
  void runLink(Context& ctx, StreamState& state, const std::shared_ptr<Link>& link);
  void queueFlush(const std::shared_ptr<Link>& link);  // under mutex_
  std::string composeSubscribe(const std::shared_ptr<Link>& link);
  void route(Context& ctx, StreamState& state, Link& link, std::string_view message);
  void deliver(Context& ctx, StreamState& state, Link& link, const std::string& name,
               std::string_view event, std::size_t readable);
  void openFailed(Context& ctx, StreamState& state, const SubPtr& sub, const std::string& error);
  void ended(Context& ctx, StreamState& state, const SubPtr& sub, const std::string& error);
  std::vector<SubPtr> endLink(const std::shared_ptr<Link>& link);

  Family family_;
  Delivery delivery_{family_};  // outlives the links below
  mutable std::mutex mutex_;
  std::list<std::shared_ptr<Link>> links_;  // open or opening
};

}  // namespace qex::streams
