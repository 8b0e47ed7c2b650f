// Collects what the streams send to the terminal (from many stream tasks at once).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/hostlink/terminal_link.h"

class SendCapture {
 public:
  SendCapture() {
    qex::setSendHook([this](std::string_view s) {
      {
        std::lock_guard<std::mutex> hold(mu_);
        sent_.emplace_back(s);
      }
      cv_.notify_all();
    });
  }
  ~SendCapture() { qex::setSendHook(nullptr); }

  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> hold(mu_);
    return sent_;
  }
  size_t count(const std::string& text) const {
    std::lock_guard<std::mutex> hold(mu_);
    size_t n = 0;
    for (auto& s : sent_) n += s == text;
    return n;
  }
  size_t countPrefix(const std::string& prefix) const {
    std::lock_guard<std::mutex> hold(mu_);
    size_t n = 0;
    for (auto& s : sent_) n += s.rfind(prefix, 0) == 0;
    return n;
  }
  bool waitCount(const std::string& text, size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, timeout, [&] {
      size_t k = 0;
      for (auto& s : sent_) k += s == text;
      return k >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> sent_;
};
