// A market family's stream connections. What goes where, and what each answer or end means
// for each subscription, is the book's (stream_book.h); the hub carries the book's actions
// out: it holds the lock every book call runs under, starts the connections' tasks within
// the family's connection budget (stream_tasks.h), paces the control messages it sends on
// each connection and hands the subscriptions' messages to the family's delivery
// (stream_delivery.h). Threads: subscribe() runs on the command's thread; everything else on
// the reading task of the connection concerned. Reading never waits for the terminal. A kline
// subscription with kMaxWaiting closed klines still unsent when another closes ends ("the
// terminal fell behind"); the others go on.
//
// With [streams] per_connection=1 every subscription opens a connection of its own at
// "<base>/ws/<name>" (events unwrapped). Otherwise subscriptions asked for together go onto as
// few connections as the cap allows, opened at "<base>/stream?streams=a/b/..."; later ones
// fill connections with room by SUBSCRIBE messages, merged while the pacing holds them back.
// Two subscriptions of one stream share it on the exchange's side and each gets every event.
// A SUBSCRIBE refused for several streams asks for each again alone, so that a refused stream
// fails alone; one not answered within the answer limit places its streams once more on a new
// connection. A shared connection is renewed before the exchange ends it: at its age limit
// ([streams] max_connection_age_s, each connection's time spread by up to 15 minutes either
// way, at most one renewal a minute per family) and at once on the exchange's disconnection
// notice (serverShutdown): a replacement takes its streams over without a gap the terminal
// sees (stream_book.h). With per_connection=1 the notice ends the connection at once. Events of
// streams a connection does not route, and messages of no known kind, are logged once per stream
// (or kind) and connection, and counted every 10 minutes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/streams/stream_book.h"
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
  // Renewals of connections started so far.
  int renewals() const { return renewals_.load(); }

  // Where the family's stream messages wait for the terminal.
  const Delivery& delivery() const { return delivery_; }

  struct Link;    // one connection's I/O side
  struct Member;  // a subscription placed here, with its place in the delivery

 private:
  using SubPtr = std::shared_ptr<Member>;
  void execute(Context& ctx, StreamState& state, BookActions actions, BudgetWaits* waits);
  void start(Context& ctx, StreamState& state, const BookAction& open, BudgetWaits* waits);
  void runLink(Context& ctx, StreamState& state, const std::shared_ptr<Link>& link);
  void queueFlush(Context& ctx, StreamState& state, const std::shared_ptr<Link>& link);
  void watch(Context& ctx, StreamState& state, const std::shared_ptr<Link>& link, uint64_t id);
  void route(Context& ctx, StreamState& state, Link& link, std::string_view message);
  // The subscriptions an event of `name` goes to, into link.scratch; false when none.
  bool routed(Link& link, std::string_view name);
  // As routed(), the event judged first (stream_book.h): link.scratch stays empty when it is
  // refused; false when the connection does not route the name.
  bool admitted(Context& ctx, StreamState& state, Link& link, std::string_view name,
                std::string_view event, std::size_t readable);
  // Renews the connection at `at`, or once the family's last renewal is a minute old.
  void renewAt(Context& ctx, StreamState& state, const std::shared_ptr<Link>& link,
               std::chrono::steady_clock::time_point at);
  // Closes the connection kRetireAfterMs from now unless it has ended.
  void retireLater(Context& ctx, StreamState& state, const std::shared_ptr<Link>& link);
  void deliver(Context& ctx, StreamState& state, Link& link, std::string_view event,
               std::size_t readable);
  void ignored(Link& link, std::string_view what, std::string_view key);

  Family family_;
  Delivery delivery_{family_};  // outlives the links below
  mutable std::mutex mutex_;
  // Guarded by mutex_:
  StreamBook book_;
  std::map<SubId, SubPtr> members_;
  std::map<LinkId, std::shared_ptr<Link>> links_;
  SubId nextSub_ = 1;
  std::chrono::steady_clock::time_point lastRenewal_{};  // the family's last renewal by age
  std::atomic<int> renewals_{0};
};

}  // namespace qex::streams
