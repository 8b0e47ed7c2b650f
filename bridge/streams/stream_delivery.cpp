#include "bridge/streams/stream_delivery.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "bridge/core/log.h"
#include "bridge/streams/stream_tasks.h"
#include "common/record_fields.h"

namespace qex::streams {

using Clock = std::chrono::steady_clock;

// How long the task waits for more before it ends; a stream that sends more often keeps it.
constexpr std::chrono::seconds kIdleLinger{5};

// One event's messages waiting in a place.
struct DeliveryItem {
  Outgoing out;
  bool replaceable = false;  // the newest event of a NewestOnly place
  bool inOrder = false;      // counts against kMaxWaiting
  bool last = false;
};

struct Delivery::Core {
  explicit Core(Family f) : family(f) {}
  const Family family;
  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by mutex:
  // Places with something waiting, by the turn they last had: the one served longest ago
  // (or never) goes next, so one that has just been served waits behind the others.
  std::multimap<uint64_t, std::shared_ptr<Outbox>> ready;
  uint64_t turns = 0;
  std::size_t open = 0;  // places whose last message is not sent yet
  bool running = false;  // the task runs (or is being started)
  bool sending = false;  // a message of the family is in flight
  uint64_t droppedTotal = 0;
  uint64_t droppedSinceLog = 0;
  std::map<std::string, uint64_t, std::less<>> droppedBy;  // since the last line, by label
  Clock::time_point nextDropLog = Clock::time_point::min();
};

class Delivery::Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  Outbox(std::shared_ptr<Core> core, const Subscription& sub)
      : core(std::move(core)), waiting(sub.waiting), label(sub.label) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  // A place given up before its last message was sent no longer keeps the task.
  ~Outbox() {
    {
      std::lock_guard<std::mutex> hold(core->mutex);
      if (closed) return;
      closed = true;
      --core->open;
    }
    core->wake.notify_all();
  }

  const std::shared_ptr<Core> core;
  const Waiting waiting;
  const std::string label;
  // Guarded by core->mutex:
  std::deque<DeliveryItem> items;
  std::size_t inOrder = 0;  // items counting against kMaxWaiting
  std::size_t prices = 0;   // replaceable items waiting
  bool queued = false;      // in core->ready
  uint64_t lastTurn = 0;    // when it was last served; 0: never
  bool ended = false;       // its last message is posted
  bool closed = false;      // its last message is sent (or it is gone): out of core->open
};

namespace {

// "spot price streams: 1234 prices replaced by newer ones ... (1200 on S_BTCUSDT) ...".
std::string dropLine(Delivery::Core& core) {
  std::string busiest;
  uint64_t most = 0;
  for (const auto& [label, n] : core.droppedBy) {
    if (n > most) {
      most = n;
      busiest = label;
    }
  }
  std::string line = std::string(familyRow(core.family).name) +
                     " price streams: " + std::to_string(core.droppedSinceLog) +
                     " prices replaced by newer ones before the terminal took them (" +
                     std::to_string(most) + " on " + visibleText(busiest) +
                     "); the terminal is slower than the prices come, and each subscription "
                     "keeps only its newest";
  core.droppedSinceLog = 0;
  core.droppedBy.clear();
  core.nextDropLog = Clock::now() + kDropLogPeriod;
  return line;
}

// Sends what waits, a place at a time. As the task it waits for more, and ends once every
// place has ended, or after kIdleLinger with nothing to send and no count of replaced prices
// to log; otherwise (no task could be started) it returns once nothing waits.
void drain(const std::shared_ptr<Delivery::Core>& core, Context& ctx, bool asTask) {
  std::unique_lock<std::mutex> hold(core->mutex);
  Clock::time_point idleSince = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    const bool allEnded = core->ready.empty() && core->open == 0;
    if (core->droppedSinceLog > 0 && ((asTask && allEnded) || now >= core->nextDropLog)) {
      const std::string line = dropLine(*core);
      hold.unlock();
      VLOG(line);
      hold.lock();
      continue;
    }
    if (core->ready.empty()) {
      if (!asTask) return;
      const bool idle = core->droppedSinceLog == 0 && now - idleSince >= kIdleLinger;
      if (allEnded || idle) {
        core->running = false;
        return;
      }
      core->wake.wait_until(
          hold, core->droppedSinceLog > 0 ? core->nextDropLog : idleSince + kIdleLinger);
      continue;
    }
    std::shared_ptr<Delivery::Outbox> box = std::move(core->ready.begin()->second);
    core->ready.erase(core->ready.begin());
    box->lastTurn = ++core->turns;
    DeliveryItem item = std::move(box->items.front());
    box->items.pop_front();
    if (item.inOrder) --box->inOrder;
    if (item.replaceable) --box->prices;
    if (box->items.empty()) {
      box->queued = false;
    } else {
      core->ready.emplace(box->lastTurn, box);
    }
    core->sending = true;
    hold.unlock();
    for (const std::string& text : item.out.texts) ctx.sendmsg2qexo(text);
    if (!item.out.logAfter.empty()) VLOG(item.out.logAfter);
    hold.lock();
    core->sending = false;
    if (item.last && !box->closed) {
      box->closed = true;
      --core->open;
    }
    hold.unlock();
    box.reset();  // may be the last reference: its destructor takes the lock
    hold.lock();
    idleSince = Clock::now();
  }
}

}  // namespace

Delivery::Delivery(Family family) : core_(std::make_shared<Core>(family)) {}

// No task runs any more (it would hold the stream state, and so this); what still waits is
// let go, outside the lock its places' destructors take.
Delivery::~Delivery() {
  std::multimap<uint64_t, std::shared_ptr<Outbox>> left;
  {
    std::lock_guard<std::mutex> hold(core_->mutex);
    left.swap(core_->ready);
  }
}

std::shared_ptr<Delivery::Outbox> Delivery::place(const Subscription& sub) {
  auto box = std::make_shared<Outbox>(core_, sub);
  std::lock_guard<std::mutex> hold(core_->mutex);
  ++core_->open;
  return box;
}

Delivery::Posted Delivery::postEvent(Context& ctx, StreamState& state, Outbox& box, Outgoing out) {
  return post(ctx, state, box, std::move(out),
              box.waiting == Waiting::NewestOnly ? Kind::Replaceable : Kind::InOrder);
}

Delivery::Posted Delivery::postNotice(Context& ctx, StreamState& state, Outbox& box, Outgoing out) {
  return post(ctx, state, box, std::move(out), Kind::InOrder);
}

void Delivery::finish(Context& ctx, StreamState& state, Outbox& box, Outgoing out) {
  post(ctx, state, box, std::move(out), Kind::Last);
}

uint64_t Delivery::dropped() const {
  std::lock_guard<std::mutex> hold(core_->mutex);
  return core_->droppedTotal;
}

Delivery::Posted Delivery::post(Context& ctx, StreamState& state, Outbox& box, Outgoing out,
                                Kind kind) {
  const std::shared_ptr<Core> core = core_;
  bool start = false;
  {
    std::lock_guard<std::mutex> hold(core->mutex);
    if (box.ended) return Posted::Ended;
    if (kind == Kind::InOrder && box.inOrder >= kMaxWaiting) return Posted::Full;
    DeliveryItem item{std::move(out), kind == Kind::Replaceable, kind == Kind::InOrder,
                      kind == Kind::Last};
    // A price still waiting while the terminal is busy with one of the family's messages
    // will be stale when its turn comes: the newer one takes its place. While nothing is in
    // flight the terminal keeps up, and prices that came together wait side by side (for the
    // moment the task needs to take them; kMaxWaiting at most).
    if (item.replaceable && box.prices > 0 && (core->sending || box.prices >= kMaxWaiting)) {
      const auto replaced = static_cast<uint64_t>(box.prices);
      std::erase_if(box.items, [](const DeliveryItem& waiting) { return waiting.replaceable; });
      box.prices = 0;
      core->droppedTotal += replaced;
      core->droppedSinceLog += replaced;
      core->droppedBy[box.label] += replaced;
    }
    box.prices += item.replaceable ? 1 : 0;
    box.inOrder += item.inOrder ? 1 : 0;
    box.ended = item.last;
    box.items.push_back(std::move(item));
    if (!box.queued) {
      box.queued = true;
      core->ready.emplace(box.lastTurn, box.shared_from_this());
    }
    if (!core->running) {
      core->running = true;
      start = true;
    }
  }
  if (!start) {
    core->wake.notify_one();
    return Posted::Taken;
  }
  Status st =
      startStreamTask(ctx, state, [core](Context& own, StreamState&) { drain(core, own, true); });
  if (!st.ok()) {
    {
      std::lock_guard<std::mutex> hold(core->mutex);
      core->running = false;
    }
    VLOG("stream messages of", familyRow(core->family).name,
         "are sent on the connection's task:", st.error());
    drain(core, ctx, false);
  }
  return Posted::Taken;
}

}  // namespace qex::streams
