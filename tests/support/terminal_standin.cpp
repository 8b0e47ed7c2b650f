#include "tests/support/terminal_standin.h"

#include <cstring>
#include <future>
#include <stdexcept>

#include "tests/support/wait.h"

namespace {
const char* const kVexilTitle = "vexil_title";
}

TerminalStandin::TerminalStandin(std::string title)
    : title_(std::move(title)), desktop_(desktop::openDesktop()) {
  open();
}

TerminalStandin::TerminalStandin(Observer observer, bool keep)
    : title_("Quillmarsh_InfoWindow"),
      observer_(std::move(observer)),
      keep_(keep),
      desktop_(desktop::openDesktop()) {
  open();
}

void TerminalStandin::open() {
  std::promise<std::string> started;
  auto ready = started.get_future();
  thread_ = std::thread([this, &started] {
    auto st = desktop_->registerClass(
        "QuillmarshStandin", [this](desktop::Handle h, uint32_t m, uintptr_t w, intptr_t l) {
          return proc(h, m, w, l);
        });
    if (!st) {
      started.set_value(st.error());
      return;
    }
    auto hwnd = desktop_->createWindow("QuillmarshStandin", title_, 400, 300);
    if (!hwnd) {
      started.set_value(hwnd.error());
      return;
    }
    {
      std::lock_guard lock(mu_);
      hwnd_ = *hwnd;
    }
    desktop_->showWindow(*hwnd);
    started.set_value("");
    desktop_->runMessageLoop();
  });
  std::string err = ready.get();
  if (!err.empty()) {
    thread_.join();
    throw std::runtime_error("terminal stand-in: " + err);
  }
}

TerminalStandin::~TerminalStandin() {
  close();
}

intptr_t TerminalStandin::proc(desktop::Handle hwnd, uint32_t msg, uintptr_t wParam,
                               intptr_t lParam) {
  if (msg == desktop::kWmCopyData) {
    if (lParam == 0) return 0;
    const auto at = Clock::now();
    auto* cd = reinterpret_cast<const desktop::CopyData*>(lParam);
    const char* p = static_cast<const char*>(cd->lpData);
    std::string_view view;
    if (p && cd->cbData > 0) {
      const void* nul = std::memchr(p, 0, cd->cbData);
      if (nul) view = std::string_view(p, static_cast<size_t>(static_cast<const char*>(nul) - p));
    }
    if (observer_) observer_(view, at);
    if (!keep_) return 1;
    std::string text(view);
    std::optional<std::string> batch;
    {
      std::lock_guard lock(mu_);
      messages_.push_back(text);
      arrivals_.push_back(at);
      if (text == "CTP#getorder" && !batches_.empty()) {
        batch = std::move(batches_.front());
        batches_.pop_front();
      }
    }
    cv_.notify_all();
    // As the terminal does: the batch goes out while the poll is still being answered.
    if (batch && sendToVexil(*batch)) {
      std::lock_guard lock(mu_);
      batchTaken_ = Clock::now();
    }
    if (text == "CTP#getorder") {
      std::unique_lock lock(mu_);
      if (holdPolls_) {
        pollHeld_ = true;
        cv_.notify_all();
        cv_.wait(lock, [this] { return !holdPolls_; });
        pollHeld_ = false;
      }
    }
    return 1;
  }
  if (msg == desktop::kWmDestroy) {
    {
      std::lock_guard lock(mu_);
      hwnd_ = 0;
    }
    desktop_->postQuitMessage(0);
    return 0;
  }
  return desktop_->defWindowProc(hwnd, msg, wParam, lParam);
}

bool TerminalStandin::sendToVexil(const std::string& text) {
  desktop::Handle target;
  {
    std::lock_guard lock(mu_);
    target = vexil_;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (target == 0) target = desktop_->findWindow(kVexilTitle);
    if (target == 0) return false;
    auto r =
        desktop_->sendCopyData(target, 0, 0, text.c_str(), static_cast<uint32_t>(text.size() + 1));
    if (r) {
      std::lock_guard lock(mu_);
      vexil_ = target;
      return true;
    }
    target = 0;  // the window was re-created: look it up again
  }
  return false;
}

std::vector<std::string> TerminalStandin::messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}

size_t TerminalStandin::messageCount() const {
  std::lock_guard lock(mu_);
  return messages_.size();
}

std::vector<TerminalStandin::Received> TerminalStandin::received(size_t from) const {
  std::lock_guard lock(mu_);
  std::vector<Received> out;
  for (size_t i = from; i < messages_.size(); ++i) out.push_back({arrivals_[i], messages_[i]});
  return out;
}

bool TerminalStandin::waitFor(std::function<bool(const std::vector<std::string>&)> pred,
                              std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(messages_); });
}

std::optional<std::string> TerminalStandin::waitForPrefix(std::string_view prefix,
                                                          std::chrono::milliseconds timeout,
                                                          size_t from) {
  std::optional<std::string> found;
  waitFor(
      [&](const std::vector<std::string>& msgs) {
        for (size_t i = from; i < msgs.size(); ++i) {
          if (msgs[i].starts_with(prefix)) {
            found = msgs[i];
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

void TerminalStandin::queueOrderBatch(std::string batch) {
  std::lock_guard lock(mu_);
  batches_.push_back(std::move(batch));
}

std::optional<TerminalStandin::Clock::time_point> TerminalStandin::lastBatchTaken() const {
  std::lock_guard lock(mu_);
  return batchTaken_;
}

void TerminalStandin::holdPolls() {
  std::lock_guard lock(mu_);
  holdPolls_ = true;
}

void TerminalStandin::releasePolls() {
  {
    std::lock_guard lock(mu_);
    holdPolls_ = false;
  }
  cv_.notify_all();
}

bool TerminalStandin::waitPollHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return pollHeld_; });
}

bool TerminalStandin::sendCommand(std::string_view text) {
  return sendToVexil(std::string(text));
}

bool TerminalStandin::waitForVexil(std::chrono::milliseconds timeout) {
  return testsupport::waitUntil(
      [&] {
        const desktop::Handle found = desktop_->findWindow(kVexilTitle);
        if (found == 0) return false;
        std::lock_guard lock(mu_);
        vexil_ = found;
        return true;
      },
      timeout);
}

desktop::Handle TerminalStandin::handle() const {
  std::lock_guard lock(mu_);
  return hwnd_;
}

void TerminalStandin::close() {
  std::lock_guard closing(closeMu_);
  if (!thread_.joinable()) return;
  releasePolls();
  desktop::Handle hwnd = handle();
  if (hwnd != 0) desktop_->closeWindow(hwnd);
  thread_.join();
}
