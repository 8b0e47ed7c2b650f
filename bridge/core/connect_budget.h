// How many stream connections one market family may start: at most `attempts` in any rolling
// window (250 per 5 minutes unless configured), counted when an attempt is let through, just
// before its connection is made. The exchange closes, and in the end bans, an address that
// opens too many; a burst of subscriptions beyond the budget waits instead, in the order the
// subscriptions were asked for, and each opens as soon as the window has room.
//
// A subscription takes a Ticket when it is asked for (on the thread that asks, so the line
// keeps the order of the command) and is let through later on its own task, by admit()
// (blocking) or tryAdmit() (for a task that must not block). A ticket dropped before it was
// let through leaves the line, and the ones behind it move up. Safe from any thread.
//
// A restart must not reset the budget, and two processes in one folder must share it, since
// the exchange counts per address: remember() counts the attempts an earlier run made and
// from then on lets each attempt through only when a count shared with other processes (the
// attempt file beside debug.log, attempt_file.h) has room too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"

namespace qex {

class ConnectBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kDefaultAttempts = 250;
  static constexpr Clock::duration kDefaultWindow = std::chrono::minutes(5);

  explicit ConnectBudget(int attempts = kDefaultAttempts, Clock::duration window = kDefaultWindow);

  // Changes the numbers; meant for start-up and tests, before any ticket is taken.
  void configure(int attempts, Clock::duration window = kDefaultWindow);

  // Attempts by wall-clock time, as they outlive the process.
  using WallClock = std::chrono::system_clock;
  using WallTimes = std::vector<WallClock::time_point>;
  // Lets one attempt through by the shared count at wallNow, `attempts` per `window`,
  // recording it (nullopt), or gives the wall time worth asking again. Called under the
  // budget's lock. An error leaves this process to count its own attempts alone; it is
  // logged once.
  using SharedCount = std::function<Result<std::optional<WallClock::time_point>>(
      WallClock::time_point wallNow, int attempts, Clock::duration window)>;
  // Counts `earlier` (attempts of an earlier run, oldest first) as made, those within the
  // window before wallNow and not after it, and from now on asks `shared` too before letting
  // an attempt through. Meant for start-up, after configure.
  void remember(const WallTimes& earlier, SharedCount shared,
                WallClock::time_point wallNow = WallClock::now());
  int attempts() const;
  Clock::duration window() const;

  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();  // leaves the line when not let through yet

    // Whether this attempt had to wait when it joined the line (the budget was used up by
    // attempts made and ahead of it).
    bool waits() const { return waits_; }

   private:
    friend class ConnectBudget;
    struct State;
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
    bool waits_ = false;
    bool admitted_ = false;
  };

  // Joins the line.
  Ticket join();

  // Blocks until the ticket is first in line and the window has room, then counts the attempt;
  // the moment it was counted (for a ticket already through: now, nothing counted).
  Clock::time_point admit(Ticket& ticket);

  // Counts the attempt and returns nullopt when it may start now; otherwise the earliest
  // moment worth asking again, Clock::time_point::max() while others are ahead of it (the
  // ticket keeps its place). An admitted ticket is not counted twice.
  std::optional<Clock::time_point> tryAdmit(Ticket& ticket, Clock::time_point now = Clock::now());

 private:
  std::shared_ptr<Ticket::State> state_;
};

}  // namespace qex
