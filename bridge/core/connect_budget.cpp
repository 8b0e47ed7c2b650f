#include "bridge/core/connect_budget.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "bridge/core/log.h"

namespace qex {

struct ConnectBudget::Ticket::State {
  std::mutex mutex;
  std::condition_variable changed;
  int attempts = kDefaultAttempts;
  Clock::duration window = kDefaultWindow;
  std::deque<Clock::time_point> started;          // attempts let through, oldest first
  std::deque<WallClock::time_point> startedWall;  // the same by the wall clock
  SharedCount shared;
  bool sharedFailed = false;  // logged once
  std::deque<uint64_t> line;  // tickets waiting, in the order they joined
  uint64_t nextId = 1;

  void forgetOld(Clock::time_point now) {
    while (!started.empty() && now - started.front() >= window) {
      started.pop_front();
      startedWall.pop_front();
    }
  }

  // Under the lock: lets `id` through at `now`, or gives when to look again.
  std::optional<Clock::time_point> tryLocked(uint64_t id, Clock::time_point now) {
    forgetOld(now);
    if (line.empty() || line.front() != id) return Clock::time_point::max();
    if (static_cast<int>(started.size()) >= attempts) return started.front() + window;
    const WallClock::time_point wallNow = WallClock::now();
    if (shared && !sharedFailed) {
      auto again = shared(wallNow, attempts, window);
      if (!again) {
        sharedFailed = true;
        VLOG("stream connection attempts are counted by this process alone from now on:",
             again.error());
      } else if (*again) {
        // Other processes in the folder used the window: ask again when it has room, and at
        // least a moment later.
        const auto wait = std::max<Clock::duration>(
            std::chrono::duration_cast<Clock::duration>(**again - wallNow),
            std::chrono::milliseconds(10));
        return now + wait;
      }
    }
    line.pop_front();
    started.push_back(now);
    startedWall.push_back(wallNow);
    changed.notify_all();
    return std::nullopt;
  }

  void leave(uint64_t id) {
    std::lock_guard<std::mutex> hold(mutex);
    auto it = std::find(line.begin(), line.end(), id);
    if (it == line.end()) return;
    line.erase(it);
    changed.notify_all();
  }
};

ConnectBudget::ConnectBudget(int attempts, Clock::duration window)
    : state_(std::make_shared<Ticket::State>()) {
  configure(attempts, window);
}

void ConnectBudget::configure(int attempts, Clock::duration window) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->attempts = std::max(attempts, 1);
  state_->window = window;
  state_->changed.notify_all();
}

void ConnectBudget::remember(const WallTimes& earlier, SharedCount shared,
                             WallClock::time_point wallNow) {
  std::lock_guard<std::mutex> hold(state_->mutex);
  const Clock::time_point now = Clock::now();
  // Earlier attempts go before this run's, each placed on the steady clock as far back as
  // the wall clock puts it.
  std::deque<Clock::time_point> started;
  std::deque<WallClock::time_point> startedWall;
  for (const WallClock::time_point t : earlier) {
    if (t > wallNow || wallNow - t >= state_->window) continue;
    started.push_back(now - std::chrono::duration_cast<Clock::duration>(wallNow - t));
    startedWall.push_back(t);
  }
  started.insert(started.end(), state_->started.begin(), state_->started.end());
  startedWall.insert(startedWall.end(), state_->startedWall.begin(), state_->startedWall.end());
  state_->started = std::move(started);
  state_->startedWall = std::move(startedWall);
  state_->shared = std::move(shared);
  state_->changed.notify_all();
}

int ConnectBudget::attempts() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->attempts;
}

ConnectBudget::Clock::duration ConnectBudget::window() const {
  std::lock_guard<std::mutex> hold(state_->mutex);
  return state_->window;
}

ConnectBudget::Ticket ConnectBudget::join() {
  Ticket ticket;
  std::lock_guard<std::mutex> hold(state_->mutex);
  state_->forgetOld(Clock::now());
  ticket.state_ = state_;
  ticket.id_ = state_->nextId++;
  ticket.waits_ =
      static_cast<int>(state_->started.size() + state_->line.size()) >= state_->attempts;
  state_->line.push_back(ticket.id_);
  return ticket;
}

ConnectBudget::Clock::time_point ConnectBudget::admit(Ticket& ticket) {
  if (ticket.admitted_ || ticket.state_ != state_) return Clock::now();
  std::unique_lock<std::mutex> hold(state_->mutex);
  Clock::time_point now;
  for (;;) {
    now = Clock::now();
    const auto again = state_->tryLocked(ticket.id_, now);
    if (!again) break;
    if (*again == Clock::time_point::max()) {
      state_->changed.wait(hold);
    } else {
      state_->changed.wait_until(hold, *again);
    }
  }
  ticket.admitted_ = true;
  return now;
}

std::optional<ConnectBudget::Clock::time_point> ConnectBudget::tryAdmit(Ticket& ticket,
                                                                        Clock::time_point now) {
  if (ticket.admitted_ || ticket.state_ != state_) return std::nullopt;
  std::lock_guard<std::mutex> hold(state_->mutex);
  auto again = state_->tryLocked(ticket.id_, now);
  if (!again) ticket.admitted_ = true;
  return again;
}

ConnectBudget::Ticket::Ticket(Ticket&& other) noexcept
    : state_(std::move(other.state_)),
      id_(other.id_),
      waits_(other.waits_),
      admitted_(other.admitted_) {
  other.state_.reset();
}

ConnectBudget::Ticket& ConnectBudget::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    if (state_ && !admitted_) state_->leave(id_);
    state_ = std::move(other.state_);
    other.state_.reset();
    id_ = other.id_;
    waits_ = other.waits_;
    admitted_ = other.admitted_;
  }
  return *this;
}

ConnectBudget::Ticket::~Ticket() {
  if (state_ && !admitted_) state_->leave(id_);
}

}  // namespace qex
