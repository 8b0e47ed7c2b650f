// Waiting for something another thread or process makes true, by polling it. Header-only
// and portable: the Windows test programs use it too.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

inline constexpr std::chrono::milliseconds kPollStep{20};

// Checks cond every step until it holds or timeout has passed. It is checked once more at
// the deadline, so a change that lands during the last sleep still counts.
inline bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
                      std::chrono::milliseconds step = kPollStep) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(step);
  }
  return cond();
}

// vexil's weight counters turn over with each minute of the exchange's clock (the simulator's:
// the local one). For a vexil process, whose clock the test does not hold: waits, when less
// than `room` is left of the current minute, until a second into the next, so that a weight
// noted from now on holds for `room` at least.
inline void waitForRoomInMinute(std::chrono::seconds room) {
  using std::chrono::system_clock;
  const system_clock::time_point now = system_clock::now();
  const system_clock::time_point end = std::chrono::ceil<std::chrono::minutes>(now);
  if (end - now < room) std::this_thread::sleep_until(end + std::chrono::seconds(1));
}

}  // namespace testsupport
