// A market family's sending of stream messages to the terminal. The connections' reading
// tasks only post here and never wait for the terminal (so pings are answered however slow it
// is); one task per family sends, at most one stream message of the family at a time. It
// takes the subscriptions that have something waiting in turn, one event each, the one served
// longest ago first: a busy symbol cannot hold up a quiet one, which goes next after the
// message in flight. The scheduler's own sends (polls, results, weights) wait behind at most
// one stream message per family.
//
// What waits, per subscription:
// - Waiting::NewestOnly (prices): one event at most while the terminal is busy (a message of
//   the family in flight). A newer one replaces it and counts as dropped; the family's count
//   is logged at most once a minute (and what is left when its last subscription ends). While
//   nothing is in flight the terminal keeps up, and events that come together wait side by side
//   until the task takes them. The last event sent is always the newest posted.
// - Waiting::InOrder (closed klines), and error messages of any subscription: in order, at most
//   kMaxWaiting; post() refuses more (the hub then ends the subscription).
// - The subscription's last message (its end) follows everything it posted before.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "bridge/core/context.h"
#include "bridge/streams/subscription.h"

namespace qex::streams {

struct StreamState;

inline constexpr std::size_t kMaxWaiting = 64;
// How often at most the family's count of replaced prices is logged.
inline constexpr std::chrono::seconds kDropLogPeriod{60};

class Delivery {
 public:
  explicit Delivery(Family family);
  ~Delivery();
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  class Outbox;  // one subscription's waiting messages

  // A subscription's place. The family's task runs while something waits, and ends a few
  // seconds after the last message, or at once when every place has sent its last message
  // (or is gone).
  std::shared_ptr<Outbox> place(const Subscription& sub);

  enum class Posted { Taken, Full, Ended };
  // From any thread. An event waits as the place's Waiting says; Full when kMaxWaiting
  // in-order messages wait already (nothing taken), Ended after the place's last message.
  // The task (a stream task of ctx and state) is started when none runs; when it cannot be,
  // the messages are sent on the calling thread.
  Posted postEvent(Context& ctx, StreamState& state, Outbox& box, Outgoing out);
  // An error message that does not end the subscription: in order, like a kline.
  Posted postNotice(Context& ctx, StreamState& state, Outbox& box, Outgoing out);
  // The place's last message, after everything posted before; later posts are refused.
  // Nothing happens when the place has ended already.
  void finish(Context& ctx, StreamState& state, Outbox& box, Outgoing out);

  // Prices replaced by newer ones so far.
  uint64_t dropped() const;

  struct Core;  // shared with the places and the task

 private:
  enum class Kind { Replaceable, InOrder, Last };
  Posted post(Context& ctx, StreamState& state, Outbox& box, Outgoing out, Kind kind);

  std::shared_ptr<Core> core_;
};

}  // namespace qex::streams
