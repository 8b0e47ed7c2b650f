// Collects what a context sends to the terminal (from many threads at once): the test's own
// terminal port, put into the context by the constructor. The recorder is shared with the
// context, so a stream task still running after the test sends into it harmlessly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/core/terminal_port.h"

class SendCapture {
 public:
  explicit SendCapture(qex::Context& ctx) : port_(std::make_shared<Port>()) {
    ctx.terminal = port_;
  }

  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> hold(port_->mu);
    return port_->sent;
  }
  void clear() {
    std::lock_guard<std::mutex> hold(port_->mu);
    port_->sent.clear();
  }
  size_t count(const std::string& text) const {
    std::lock_guard<std::mutex> hold(port_->mu);
    size_t n = 0;
    for (auto& s : port_->sent) n += s == text;
    return n;
  }
  size_t countPrefix(const std::string& prefix) const {
    std::lock_guard<std::mutex> hold(port_->mu);
    size_t n = 0;
    for (auto& s : port_->sent) n += s.rfind(prefix, 0) == 0;
    return n;
  }
  bool waitCount(const std::string& text, size_t n,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock<std::mutex> hold(port_->mu);
    return port_->cv.wait_for(hold, timeout, [&] {
      size_t k = 0;
      for (auto& s : port_->sent) k += s == text;
      return k >= n;
    });
  }

 private:
  struct Port final : qex::TerminalPort {
    void send(std::string_view text) override {
      {
        std::lock_guard<std::mutex> hold(mu);
        sent.emplace_back(text);
      }
      cv.notify_all();
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> sent;
  };
  std::shared_ptr<Port> port_;
};
