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

}  // namespace testsupport
