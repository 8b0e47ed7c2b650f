#include "bridge/streams/stream_hub.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>

#include "bridge/core/log.h"
#include "bridge/streams/stream_address.h"
#include "bridge/streams/stream_connection.h"
#include "bridge/streams/stream_messages.h"
#include "common/record_fields.h"
#include "common/text.h"

namespace qex::streams {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Per family, in the families' order: spot 2.5 messages a second against the exchange's 5,
// futures and delivery 5 against 10; the pongs (one per ping, every 20 s on spot and every
// 3 minutes on the others) fit in what is left.
constexpr std::array<std::chrono::milliseconds, kFamilyCount> kControlGap{400ms, 200ms, 200ms};

constexpr const char* kShutdownEnd =
    "the exchange announced the end of the connection (serverShutdown); ended at once so "
    "that the stream can be subscribed again";

}  // namespace

std::chrono::milliseconds controlMessageGap(Family family) {
  return kControlGap[static_cast<std::size_t>(family)];
}

std::array<std::shared_ptr<StreamHub>, kFamilyCount> makeHubs() {
  std::array<std::shared_ptr<StreamHub>, kFamilyCount> hubs;
  for (const FamilyRow& row : familyTable()) {
    hubs[static_cast<std::size_t>(row.family)] = std::make_shared<StreamHub>(row.family);
  }
  return hubs;
}

struct StreamHub::Member {
  Subscription s;
  std::shared_ptr<Delivery::Outbox> box;
};

struct StreamHub::Link {
  bool raw = false;  // one stream at "<base>/ws/<name>", its events unwrapped
  BudgetTicket ticket;
  // Guarded by the hub's mutex:
  std::vector<std::string> addressNames;     // distinct, in the opening address
  std::size_t addressLength = 0;             // of those names with their separators
  std::vector<SubPtr> initial;               // on the opening address
  std::set<std::string, std::less<>> names;  // every distinct name placed here (its slots)
  std::vector<SubPtr> pending;               // wait for a SUBSCRIBE
  std::shared_ptr<StreamConnection> conn;    // set once open
  bool flushQueued = false;
  Clock::time_point nextSendAt{};
  bool ended = false;
  // The reading task's own:
  std::map<std::string, std::vector<SubPtr>, std::less<>> routes;      // delivering
  std::map<std::string, std::vector<SubPtr>, std::less<>> unanswered;  // subscribed, no answer
  std::map<uint64_t, std::vector<std::string>> sentNames;              // by message id
  uint64_t nextId = 1;
};

int StreamHub::connections() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return static_cast<int>(links_.size());
}

void StreamHub::subscribe(Context& ctx, StreamState& state, std::vector<Subscription> subs,
                          BudgetWaits& waits) {
  const int cap = std::clamp(state.perConnection.load(), kPerConnectionMin, kPerConnectionMax);
  std::vector<std::shared_ptr<Link>> fresh;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<std::shared_ptr<Link>> touched;
    for (Subscription& s : subs) {
      auto sub = std::make_shared<Member>();
      sub->box = delivery_.place(s);
      sub->s = std::move(s);
      if (cap == 1) {
        auto link = std::make_shared<Link>();
        link->raw = true;
        link->names.insert(sub->s.name);
        link->addressNames.push_back(sub->s.name);
        link->initial.push_back(sub);
        fresh.push_back(link);
        continue;
      }
      const auto carries = [&](const std::shared_ptr<Link>& l) {
        return !l->ended && !l->raw && l->names.count(sub->s.name) > 0;
      };
      const auto hasRoom = [&](const std::shared_ptr<Link>& l) {
        return !l->ended && !l->raw && static_cast<int>(l->names.size()) < cap;
      };
      // The stream's own connection first, then room on an open one, then a new one.
      std::shared_ptr<Link> link;
      bool isFresh = false;
      const auto pick = [&](const auto& links, const auto& fits, bool fromFresh) {
        for (const auto& l : links) {
          if (link || !fits(l)) continue;
          link = l;
          isFresh = fromFresh;
        }
      };
      pick(links_, carries, false);
      pick(fresh, carries, true);
      pick(links_, hasRoom, false);
      pick(fresh, hasRoom, true);
      if (!link) {
        link = std::make_shared<Link>();
        fresh.push_back(link);
        isFresh = true;
      }
      link->names.insert(sub->s.name);
      const bool inAddress = std::find(link->addressNames.begin(), link->addressNames.end(),
                                       sub->s.name) != link->addressNames.end();
      const std::size_t cost = encodeStreamName(sub->s.name).size() + 1;
      if (isFresh && inAddress) {
        link->initial.push_back(sub);
      } else if (isFresh && link->pending.empty() &&
                 link->addressLength + cost <= kCombinedNamesMax) {
        link->addressNames.push_back(sub->s.name);
        link->addressLength += cost;
        link->initial.push_back(sub);
      } else {
        link->pending.push_back(sub);
        if (!isFresh) touched.push_back(link);
      }
    }
    for (const auto& link : touched) {
      if (link->conn && !link->flushQueued) queueFlush(link);
    }
    for (const auto& link : fresh) links_.push_back(link);
  }
  for (const auto& link : fresh) {
    link->ticket = joinBudget(state, family_);
    for (std::size_t i = 0; i < link->initial.size() + link->pending.size(); ++i) {
      waits.add(family_, *link->ticket);
    }
    Status st = startStreamTask(ctx, state, [this, link](Context& own, StreamState& ownState) {
      runLink(own, ownState, link);
    });
    if (!st.ok()) {
      for (const SubPtr& sub : endLink(link)) openFailed(ctx, state, sub, st.error());
    }
  }
}

void StreamHub::runLink(Context& ctx, StreamState& state, const std::shared_ptr<Link>& link) {
  const auto failAll = [&](const std::string& error) {
    for (const SubPtr& sub : endLink(link)) openFailed(ctx, state, sub, error);
  };
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    names = link->addressNames;
  }
  auto url = link->raw ? offeredStreamUrl(ctx.endpoints, family_, names.front())
                       : offeredCombinedStreamUrl(ctx.endpoints, family_, names);
  if (!url) return failAll(url.error());
  waitForBudget(state, family_, *link->ticket);
  auto opened = StreamConnection::open(*url, streamOptions(ctx, state, family_));
  if (!opened) return failAll(opened.error());
  std::shared_ptr<StreamConnection> conn = std::move(*opened);

  std::vector<SubPtr> initial;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    initial = link->initial;
    link->conn = conn;
    if (!link->pending.empty() && !link->flushQueued) queueFlush(link);
  }
  for (const SubPtr& sub : initial) link->routes[sub->s.name].push_back(sub);
  for (const SubPtr& sub : initial) sub->s.onOpen();

  std::string end;
  conn->run(
      [&](std::string_view message) -> Status {
        route(ctx, state, *link, message);
        return {};
      },
      [&](const std::string& error) { end = error; });

  std::vector<SubPtr> delivering;
  for (auto& [name, subs] : link->routes) {
    delivering.insert(delivering.end(), subs.begin(), subs.end());
  }
  link->routes.clear();
  const std::vector<SubPtr> unopened = endLink(link);
  for (const SubPtr& sub : delivering) ended(ctx, state, sub, end);
  for (const SubPtr& sub : unopened) openFailed(ctx, state, sub, end);
}

// Hands one event of the stream `name` to each subscription routed to it. One whose waiting
// messages fill its place in the delivery ends: the terminal fell behind.
void StreamHub::deliver(Context& ctx, StreamState& state, Link& link, const std::string& name,
                        std::string_view event, std::size_t readable) {
  const auto it = link.routes.find(name);
  if (it == link.routes.end()) return;
  std::vector<SubPtr> behind;
  for (const SubPtr& sub : it->second) {
    auto out = sub->s.onEvent(event, readable);
    Delivery::Posted posted = Delivery::Posted::Taken;
    if (!out) {
      posted = delivery_.postNotice(ctx, state, *sub->box, sub->s.onError(out.error()));
    } else if (*out) {
      posted = delivery_.postEvent(ctx, state, *sub->box, std::move(**out));
    }
    if (posted == Delivery::Posted::Full) behind.push_back(sub);
  }
  if (behind.empty()) return;
  auto& routed = it->second;
  for (const SubPtr& sub : behind) {
    std::erase(routed, sub);
    VLOG(visibleText(sub->s.label) + ": the terminal fell behind:", std::to_string(kMaxWaiting),
         "messages of the stream wait unsent; the subscription ends after them");
    ended(ctx, state, sub, "the terminal fell behind");
  }
  // A connection of its own serves nobody now. On a shared one the stream stays subscribed,
  // its events unrouted, and a later subscription of it is routed there again.
  if (link.raw && routed.empty()) link.conn->close("no subscription left on the connection");
}

void StreamHub::openFailed(Context& ctx, StreamState& state, const SubPtr& sub,
                           const std::string& error) {
  delivery_.finish(ctx, state, *sub->box, sub->s.onOpenFailed(error));
}

void StreamHub::ended(Context& ctx, StreamState& state, const SubPtr& sub,
                      const std::string& error) {
  delivery_.finish(ctx, state, *sub->box, sub->s.onError(error));
}

// Takes the link out of the hub; the subscriptions on it that never delivered (a link whose
// connection never opened: all of them).
std::vector<StreamHub::SubPtr> StreamHub::endLink(const std::shared_ptr<Link>& link) {
  std::vector<SubPtr> unopened;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    link->ended = true;
    links_.remove(link);
    if (!link->conn) unopened = link->initial;
    unopened.insert(unopened.end(), link->pending.begin(), link->pending.end());
    link->pending.clear();
  }
  for (auto& [name, subs] : link->unanswered) {
    unopened.insert(unopened.end(), subs.begin(), subs.end());
  }
  link->unanswered.clear();
  return unopened;
}

void StreamHub::queueFlush(const std::shared_ptr<Link>& link) {
  link->flushQueued = true;
  const Clock::time_point at = std::max(Clock::now(), link->nextSendAt);
  link->nextSendAt = at + controlMessageGap(family_);
  std::weak_ptr<Link> weak = link;
  link->conn->sendAt(at, [this, weak] {
    const std::shared_ptr<Link> l = weak.lock();
    return l ? composeSubscribe(l) : std::string();
  });
}

// On the reading task, when the pacing lets the next control message go: one SUBSCRIBE for
// as many waiting subscriptions as fit, and another queued for the rest.
std::string StreamHub::composeSubscribe(const std::shared_ptr<Link>& link) {
  std::vector<SubPtr> attached;
  std::vector<std::string> params;
  const uint64_t id = link->nextId;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    link->flushQueued = false;
    std::size_t size = subscribeMessage({}, id).size();
    std::size_t taken = 0;
    for (; taken < link->pending.size(); ++taken) {
      const SubPtr& sub = link->pending[taken];
      if (auto it = link->routes.find(sub->s.name); it != link->routes.end()) {
        it->second.push_back(sub);
        attached.push_back(sub);
        continue;
      }
      if (auto it = link->unanswered.find(sub->s.name); it != link->unanswered.end()) {
        it->second.push_back(sub);
        continue;
      }
      const std::size_t cost = subscribeCost(sub->s.name);
      if (!params.empty() && size + cost > kControlMessageMax) break;
      size += cost;
      params.push_back(sub->s.name);
      link->unanswered[sub->s.name].push_back(sub);
    }
    link->pending.erase(link->pending.begin(),
                        link->pending.begin() + static_cast<std::ptrdiff_t>(taken));
    if (!link->pending.empty() && !link->ended) queueFlush(link);
  }
  for (const SubPtr& sub : attached) sub->s.onOpen();
  if (params.empty()) return {};
  ++link->nextId;
  link->sentNames[id] = params;
  return subscribeMessage(params, id);
}

void StreamHub::route(Context& ctx, StreamState& state, Link& link, std::string_view message) {
  const std::size_t readable = message.size() + kMessagePadding;
  if (link.raw) {
    if (isShutdownNotice(message, readable)) {
      VLOG("stream connection:", visibleText(link.addressNames.front()), kShutdownEnd);
      link.conn->close(kShutdownEnd);
      return;
    }
    for (const auto& [name, subs] : link.routes) {
      deliver(ctx, state, link, name, message, readable);
    }
    return;
  }
  const ConnectionMessage m = readConnectionMessage(message, readable);
  switch (m.kind) {
    case ConnectionMessage::Kind::Event: {
      if (link.routes.count(m.stream) == 0) {
        VLOG("stream connection: an event of a stream not subscribed on it ignored:",
             visibleText(m.stream));
        return;
      }
      deliver(ctx, state, link, m.stream, m.data, m.readable);
      return;
    }
    case ConnectionMessage::Kind::Unreadable: {
      const auto it = link.routes.find(m.stream);
      if (it == link.routes.end()) {
        VLOG("stream connection: unreadable message ignored:", m.error);
        return;
      }
      for (const SubPtr& sub : it->second) {
        // Its error message waits behind what the stream sent before; the stream goes on.
        delivery_.postNotice(ctx, state, *sub->box, sub->s.onError("stream event: " + m.error));
      }
      return;
    }
    case ConnectionMessage::Kind::Answer: {
      const auto sent = link.sentNames.find(m.id);
      if (sent == link.sentNames.end()) {
        VLOG("stream connection: answer to no message of ours:", visibleText(message));
        return;
      }
      std::vector<SubPtr> answered;
      for (const std::string& name : sent->second) {
        auto waiting = link.unanswered.extract(name);
        if (waiting.empty()) continue;
        auto& subs = waiting.mapped();
        if (m.refusal.empty()) {
          auto& route = link.routes[name];
          route.insert(route.end(), subs.begin(), subs.end());
        }
        answered.insert(answered.end(), subs.begin(), subs.end());
      }
      if (!m.refusal.empty()) {
        VLOG("stream connection: the exchange refused a subscription of",
             std::to_string(sent->second.size()), "streams:", visibleText(m.refusal));
        std::lock_guard<std::mutex> hold(mutex_);
        for (const std::string& name : sent->second) link.names.erase(name);
      }
      link.sentNames.erase(sent);
      for (const SubPtr& sub : answered) {
        if (m.refusal.empty()) {
          sub->s.onOpen();
        } else {
          openFailed(ctx, state, sub, "the exchange refused the subscription: " + m.refusal);
        }
      }
      return;
    }
    case ConnectionMessage::Kind::Shutdown:
      VLOG("stream connection:", kShutdownEnd);
      link.conn->close(kShutdownEnd);
      return;
    case ConnectionMessage::Kind::Other:
      VLOG("stream connection: message ignored:", visibleText(message.substr(0, 200)));
      return;
  }
}

}  // namespace qex::streams
