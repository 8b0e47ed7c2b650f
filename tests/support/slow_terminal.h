// A terminal port for tests that takes its time: it handles one text at a time, each taking
// `perMessage`, and while the test holds it shut every send waits at its door. Records the
// texts in the order handled and how many sends were inside it at once. Put into a context as
// its terminal; shared, so a stream task still running after the test sends into it
// harmlessly.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/core/terminal_port.h"

class SlowTerminal final : public qex::TerminalPort {
 public:
  explicit SlowTerminal(std::chrono::milliseconds perMessage = {}) : perMessage_(perMessage) {}

  void send(std::string_view text) override {
    std::unique_lock<std::mutex> hold(mu_);
    ++inside_;
    mostInside_ = std::max(mostInside_, inside_);
    changed_.notify_all();
    changed_.wait(hold, [&] { return !shut_; });
    hold.unlock();
    {
      std::lock_guard<std::mutex> oneAtATime(handling_);
      if (perMessage_.count() > 0) std::this_thread::sleep_for(perMessage_);
      hold.lock();
      sent_.emplace_back(text);
    }
    --inside_;
    changed_.notify_all();
  }

  // From now on every send waits until open().
  void shut() {
    std::lock_guard<std::mutex> hold(mu_);
    shut_ = true;
  }
  void open() {
    std::lock_guard<std::mutex> hold(mu_);
    shut_ = false;
    changed_.notify_all();
  }
  // Waits until a send is inside (held at the door while shut).
  bool waitHeld(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> hold(mu_);
    return changed_.wait_for(hold, timeout, [&] { return inside_ > 0; });
  }
  // Waits until pred holds for the texts handled so far.
  bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mu_);
    return changed_.wait_for(hold, timeout, [&] { return pred(sent_); });
  }
  bool waitSent(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return waitFor([n](const std::vector<std::string>& all) { return all.size() >= n; }, timeout);
  }
  std::vector<std::string> sent() const {
    std::lock_guard<std::mutex> hold(mu_);
    return sent_;
  }
  int mostInside() const {
    std::lock_guard<std::mutex> hold(mu_);
    return mostInside_;
  }

 private:
  const std::chrono::milliseconds perMessage_;
  std::mutex handling_;  // the terminal handles one text at a time
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool shut_ = false;
  int inside_ = 0;
  int mostInside_ = 0;
  std::vector<std::string> sent_;
};
