#include "bridge/streams/stream_hub.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <utility>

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

// How often the count of ignored messages of a connection is logged.
constexpr auto kIgnoredLogPeriod = std::chrono::minutes(10);
// Distinct streams (or kinds) of ignored messages remembered per connection; beyond it they
// are only counted.
constexpr std::size_t kIgnoredKeysMax = 256;

constexpr const char* kShutdownEnd =
    "the exchange announced the end of the connection (serverShutdown); ended at once so "
    "that the stream can be subscribed again";

// Renewals by age: each connection's time is spread by up to this much either way (at most a
// quarter of the age), and a family renews at most one connection in this time.
constexpr auto kAgeSpread = std::chrono::minutes(15);
constexpr auto kRenewalGap = std::chrono::minutes(1);

// When a connection opened now is renewed for its age: the age, moved by a random amount
// within the spread so that connections opened together are not renewed together.
Clock::duration renewalDelay(std::chrono::milliseconds age) {
  const auto spread = std::min<std::chrono::milliseconds>(kAgeSpread, age / 4);
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<int64_t> pick(-spread.count(), spread.count());
  return age + std::chrono::milliseconds(pick(random));
}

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
  SubId id = 0;
  Subscription s;
  std::shared_ptr<Delivery::Outbox> box;
  std::atomic<bool> open{false};  // onOpen has run: it runs once, across a renewal too
};

struct StreamHub::Link {
  LinkId id = 0;
  bool raw = false;                // one stream at "<base>/ws/<name>", its events unwrapped
  std::vector<std::string> names;  // in the opening address
  BudgetTicket ticket;
  // Guarded by the hub's mutex:
  std::shared_ptr<StreamConnection> conn;  // set once open
  Clock::time_point nextSendAt{};
  // The reading task's own:
  std::vector<SubPtr> scratch;  // the subscriptions of the event being delivered
  std::set<std::string, std::less<>> ignoredKeys;
  uint64_t ignoredCount = 0;
  Clock::time_point ignoredSince = Clock::now();
};

int StreamHub::connections() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return book_.links();
}

void StreamHub::subscribe(Context& ctx, StreamState& state, std::vector<Subscription> subs,
                          BudgetWaits& waits) {
  const int cap = std::clamp(state.perConnection.load(), kPerConnectionMin, kPerConnectionMax);
  BookActions actions;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    std::vector<BookRequest> requests;
    for (Subscription& s : subs) {
      auto sub = std::make_shared<Member>();
      sub->id = nextSub_++;
      sub->box = delivery_.place(s);
      sub->s = std::move(s);
      requests.push_back({sub->id, sub->s.name});
      members_[sub->id] = sub;
    }
    actions = book_.place(requests, cap);
  }
  execute(ctx, state, std::move(actions), &waits);
}

// Carries out the book's actions, outside the lock.
void StreamHub::execute(Context& ctx, StreamState& state, BookActions actions, BudgetWaits* waits) {
  using Kind = BookAction::Kind;
  for (BookAction& a : actions) {
    if (a.kind == Kind::Open) {
      start(ctx, state, a, waits);
      continue;
    }
    SubPtr sub;
    std::shared_ptr<Link> link;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (auto it = members_.find(a.sub); it != members_.end()) {
        sub = it->second;
        if (a.kind == Kind::Fail || a.kind == Kind::End) members_.erase(it);
      }
      if (auto it = links_.find(a.link); it != links_.end()) link = it->second;
    }
    switch (a.kind) {
      case Kind::Open:
        break;
      case Kind::Flush:
        if (link) queueFlush(ctx, state, link);
        break;
      case Kind::Watch:
        if (link) watch(ctx, state, link, a.id);
        break;
      case Kind::Deliver:
        if (sub && !sub->open.exchange(true)) sub->s.onOpen();
        break;
      case Kind::Fail:
        // A subscription that delivered already (its connection's replacement failed) hears
        // of it as of any end.
        if (sub) {
          delivery_.finish(ctx, state, *sub->box,
                           sub->open ? sub->s.onError(a.text) : sub->s.onOpenFailed(a.text));
        }
        break;
      case Kind::End:
        if (sub) delivery_.finish(ctx, state, *sub->box, sub->s.onError(a.text));
        break;
      case Kind::Close:
        if (link && link->conn) link->conn->close(a.text);
        break;
      case Kind::Log:
        VLOG("stream connection:", a.text);
        break;
      case Kind::Ignored:
        if (link) ignored(*link, a.text, a.text);
        break;
      case Kind::Retire:
        if (link) retireLater(ctx, state, link);
        break;
    }
  }
}

void StreamHub::start(Context& ctx, StreamState& state, const BookAction& open,
                      BudgetWaits* waits) {
  if (open.renewal) ++renewals_;
  auto link = std::make_shared<Link>();
  link->id = open.link;
  link->raw = open.raw;
  link->names = open.names;
  link->ticket = joinBudget(state, family_);
  if (waits) {
    for (std::size_t i = 0; i < open.count; ++i) waits->add(family_, *link->ticket);
  }
  {
    std::lock_guard<std::mutex> hold(mutex_);
    links_[link->id] = link;
  }
  Status st = startStreamTask(ctx, state, [this, link](Context& own, StreamState& ownState) {
    runLink(own, ownState, link);
  });
  if (st.ok()) return;
  BookActions failed;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    links_.erase(link->id);
    failed = book_.openFailed(link->id, st.error(), false);
  }
  execute(ctx, state, std::move(failed), nullptr);
}

void StreamHub::runLink(Context& ctx, StreamState& state, const std::shared_ptr<Link>& link) {
  const auto openFailed = [&](const std::string& error) {
    BookActions actions;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      links_.erase(link->id);
      actions = book_.openFailed(link->id, error, refusedAddress(error));
    }
    execute(ctx, state, std::move(actions), nullptr);
  };
  auto url = link->raw ? offeredStreamUrl(ctx.endpoints, family_, link->names.front())
                       : offeredCombinedStreamUrl(ctx.endpoints, family_, link->names);
  if (!url) return openFailed(url.error());
  waitForBudget(state, family_, *link->ticket);
  auto opened = StreamConnection::open(*url, streamOptions(ctx, state, family_));
  if (!opened) return openFailed(opened.error());
  std::shared_ptr<StreamConnection> conn = std::move(*opened);

  BookActions actions;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    link->conn = conn;
    actions = book_.opened(link->id);
  }
  execute(ctx, state, std::move(actions), nullptr);
  if (!link->raw) {
    renewAt(
        ctx, state, link,
        Clock::now() + renewalDelay(std::chrono::milliseconds(state.maxConnectionAgeMs.load())));
  }

  std::string end;
  conn->run(
      [&](std::string_view message) -> Status {
        route(ctx, state, *link, message);
        return {};
      },
      [&](const std::string& error) { end = error; });

  {
    std::lock_guard<std::mutex> hold(mutex_);
    links_.erase(link->id);
    actions = book_.ended(link->id, end);
  }
  link->scratch.clear();
  execute(ctx, state, std::move(actions), nullptr);
}

bool StreamHub::routed(Link& link, std::string_view name) {
  link.scratch.clear();
  std::lock_guard<std::mutex> hold(mutex_);
  const std::vector<SubId>* subs = book_.routes(link.id, name);
  if (!subs) return false;
  for (SubId id : *subs) {
    if (auto it = members_.find(id); it != members_.end()) link.scratch.push_back(it->second);
  }
  return true;
}

bool StreamHub::admitted(Context& ctx, StreamState& state, Link& link, std::string_view name,
                         std::string_view event, std::size_t readable) {
  link.scratch.clear();
  const EventMark mark = readEventMark(event, readable);
  BookActions actions;
  bool known = false;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!book_.routes(link.id, name)) return false;
    known = true;
    if (const std::vector<SubId>* subs = book_.admit(link.id, name, mark, actions)) {
      for (SubId id : *subs) {
        if (auto it = members_.find(id); it != members_.end()) link.scratch.push_back(it->second);
      }
    }
  }
  execute(ctx, state, std::move(actions), nullptr);
  return known;
}

void StreamHub::renewAt(Context& ctx, StreamState& state, const std::shared_ptr<Link>& link,
                        Clock::time_point at) {
  std::shared_ptr<StreamConnection> conn;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    conn = link->conn;
  }
  if (!conn) return;
  std::weak_ptr<Link> weak = link;
  conn->sendAt(at, [this, weak, &ctx, &state] {
    const std::shared_ptr<Link> l = weak.lock();
    if (!l) return std::string();
    BookActions actions;
    Clock::time_point later{};
    {
      std::lock_guard<std::mutex> hold(mutex_);
      const Clock::time_point now = Clock::now();
      if (lastRenewal_ != Clock::time_point{} && now < lastRenewal_ + kRenewalGap) {
        later = lastRenewal_ + kRenewalGap;
      } else {
        lastRenewal_ = now;
        actions = book_.renew(l->id, "a stream connection reached its age limit");
      }
    }
    if (later != Clock::time_point{}) {
      renewAt(ctx, state, l, later);
    } else {
      execute(ctx, state, std::move(actions), nullptr);
    }
    return std::string();
  });
}

void StreamHub::retireLater(Context& ctx, StreamState& state, const std::shared_ptr<Link>& link) {
  std::shared_ptr<StreamConnection> conn;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    conn = link->conn;
  }
  if (!conn) return;
  std::weak_ptr<Link> weak = link;
  conn->sendAt(Clock::now() + std::chrono::milliseconds(kRetireAfterMs),
               [this, weak, &ctx, &state] {
                 const std::shared_ptr<Link> l = weak.lock();
                 if (!l) return std::string();
                 BookActions actions;
                 {
                   std::lock_guard<std::mutex> hold(mutex_);
                   actions = book_.retireDue(l->id);
                 }
                 execute(ctx, state, std::move(actions), nullptr);
                 return std::string();
               });
}

// Hands one event to each subscription in link.scratch. One whose waiting messages fill its
// place in the delivery ends: the terminal fell behind.
void StreamHub::deliver(Context& ctx, StreamState& state, Link& link, std::string_view event,
                        std::size_t readable) {
  for (const SubPtr& sub : link.scratch) {
    auto out = sub->s.onEvent(event, readable);
    Delivery::Posted posted = Delivery::Posted::Taken;
    if (!out) {
      posted = delivery_.postNotice(ctx, state, *sub->box, sub->s.onError(out.error()));
    } else if (*out) {
      posted = delivery_.postEvent(ctx, state, *sub->box, std::move(**out));
    }
    if (posted != Delivery::Posted::Full) continue;
    VLOG(visibleText(sub->s.label) + ": the terminal fell behind:", std::to_string(kMaxWaiting),
         "messages of the stream wait unsent; the subscription ends after them");
    BookActions actions;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      actions = book_.drop(link.id, sub->id, "the terminal fell behind");
    }
    execute(ctx, state, std::move(actions), nullptr);
  }
}

void StreamHub::queueFlush(Context& ctx, StreamState& state, const std::shared_ptr<Link>& link) {
  Clock::time_point at;
  std::shared_ptr<StreamConnection> conn;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    conn = link->conn;
    at = std::max(Clock::now(), link->nextSendAt);
    link->nextSendAt = at + controlMessageGap(family_);
  }
  if (!conn) return;
  std::weak_ptr<Link> weak = link;
  // The task keeps the context and the state while the connection (and so this) lives.
  conn->sendAt(at, [this, weak, &ctx, &state] {
    const std::shared_ptr<Link> l = weak.lock();
    if (!l) return std::string();
    BookActions actions;
    std::string text;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      text = book_.compose(l->id, actions);
    }
    execute(ctx, state, std::move(actions), nullptr);
    return text;
  });
}

void StreamHub::watch(Context& ctx, StreamState& state, const std::shared_ptr<Link>& link,
                      uint64_t id) {
  std::shared_ptr<StreamConnection> conn;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    conn = link->conn;
  }
  if (!conn) return;
  const auto limit = std::chrono::milliseconds(state.answerLimitMs.load());
  std::weak_ptr<Link> weak = link;
  conn->sendAt(Clock::now() + limit, [this, weak, id, &ctx, &state] {
    const std::shared_ptr<Link> l = weak.lock();
    if (!l) return std::string();
    BookActions actions;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      actions = book_.answerDue(l->id, id);
    }
    execute(ctx, state, std::move(actions), nullptr);
    return std::string();
  });
}

// A message of no stream the connection routes, or of no known kind: the first of each
// stream (or kind) is logged, the rest counted, the count logged at most every 10 minutes.
void StreamHub::ignored(Link& link, std::string_view what, std::string_view key) {
  ++link.ignoredCount;
  const bool first =
      link.ignoredKeys.size() < kIgnoredKeysMax && link.ignoredKeys.insert(std::string(key)).second;
  if (first) VLOG("stream connection:", std::string(what), "(logged once per connection)");
  const Clock::time_point now = Clock::now();
  if (now - link.ignoredSince < kIgnoredLogPeriod) return;
  VLOG("stream connection:", std::to_string(link.ignoredCount),
       "messages ignored in the last 10 minutes");
  link.ignoredCount = 0;
  link.ignoredSince = now;
}

void StreamHub::route(Context& ctx, StreamState& state, Link& link, std::string_view message) {
  const std::size_t readable = message.size() + kMessagePadding;
  if (link.raw) {
    if (isShutdownNotice(message, readable)) {
      VLOG("stream connection:", visibleText(link.names.front()), kShutdownEnd);
      link.conn->close(kShutdownEnd);
      return;
    }
    if (routed(link, link.names.front())) deliver(ctx, state, link, message, readable);
    return;
  }
  const ConnectionMessage m = readConnectionMessage(message, readable);
  switch (m.kind) {
    case ConnectionMessage::Kind::Event: {
      if (admitted(ctx, state, link, m.stream, m.data, m.readable))
        return deliver(ctx, state, link, m.data, m.readable);
      // The exchange may write a name it was given percent-encoded in its decoded form, or
      // the other way round; the comparison stays exact in case.
      const std::string decoded = decodeStreamName(m.stream);
      if (decoded != m.stream && admitted(ctx, state, link, decoded, m.data, m.readable)) {
        ignored(link,
                "events of " + visibleText(decoded) + " come named " + visibleText(m.stream) +
                    "; routed by that name",
                m.stream);
        return deliver(ctx, state, link, m.data, m.readable);
      }
      ignored(link, "events of a stream not carried on it ignored: " + visibleText(m.stream),
              m.stream);
      return;
    }
    case ConnectionMessage::Kind::Unreadable: {
      if (!routed(link, m.stream)) {
        ignored(link, "unreadable message ignored: " + m.error, "unreadable " + m.stream);
        return;
      }
      for (const SubPtr& sub : link.scratch) {
        // Its error message waits behind what the stream sent before; the stream goes on.
        delivery_.postNotice(ctx, state, *sub->box, sub->s.onError("stream event: " + m.error));
      }
      return;
    }
    case ConnectionMessage::Kind::Answer: {
      BookActions actions;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        actions = book_.answered(link.id, m.id, m.refusal);
      }
      execute(ctx, state, std::move(actions), nullptr);
      return;
    }
    case ConnectionMessage::Kind::Shutdown: {
      // "Reconnect now": a replacement takes the streams over before the exchange ends this
      // connection.
      BookActions actions;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        actions = book_.renew(link.id,
                              "the exchange announced the end of a stream connection "
                              "(serverShutdown)");
      }
      execute(ctx, state, std::move(actions), nullptr);
      return;
    }
    case ConnectionMessage::Kind::Other:
      ignored(link, "message ignored: " + visibleText(message.substr(0, 200)), "other");
      return;
  }
}

}  // namespace qex::streams
