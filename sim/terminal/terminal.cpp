#include "sim/terminal/terminal.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>

#include "sim/terminal/format.h"

namespace termsim {
namespace {

constexpr const char* kClassName = "QuillmarshInfo";
constexpr const char* kPoll = "CTP#getorder";
constexpr const char* kOrderKey = "CTP#Order=";

// Columns a UTF-8 text takes on a terminal: wide (CJK, full-width) characters count two.
size_t columns(std::string_view s) {
  size_t cols = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) |
           (s[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    }
    const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) ||
                      (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                      (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                      (cp >= 0xFFE0 && cp <= 0xFFE6);
    cols += wide ? 2 : 1;
    i += len;
  }
  return cols;
}

// The text cut to at most `width` columns (marked with "…") and padded with blanks.
std::string cell(std::string_view s, size_t width) {
  std::string out;
  size_t used = 0;
  bool cut = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    if (i + len > s.size()) len = s.size() - i;
    const std::string_view ch = s.substr(i, len);
    const size_t w = columns(ch);
    if (used + w > width - 1 && i + len < s.size()) {
      cut = true;
      break;
    }
    if (used + w > width) {
      cut = true;
      break;
    }
    out += ch;
    used += w;
    i += len;
  }
  if (cut) {
    out += "…";
    ++used;
  }
  out.append(width > used ? width - used : 0, ' ');
  return out;
}

}  // namespace

Terminal::Terminal(Options opts)
    : opts_(std::move(opts)),
      out_(opts_.out ? *opts_.out : std::cout),
      desk_(desktop::openDesktop()),
      verbose_(opts_.verbose),
      pretty_(opts_.pretty),
      markTime_(Clock::now()) {}

Terminal::~Terminal() {
  stop();
}

qex::Status Terminal::start() {
  if (!desk_) return qex::fail("no desktop is available on this system");
  loop_ = std::thread([this] {
    std::string error;
    auto reg = desk_->registerClass(kClassName, [this](desktop::Handle h, uint32_t m, uintptr_t w,
                                                       intptr_t l) { return proc(h, m, w, l); });
    if (!reg) {
      error = reg.error();
    } else {
      auto h = desk_->createWindow(kClassName, opts_.ownTitle, 400, 300);
      if (!h) {
        error = h.error();
      } else {
        self_ = *h;
        desk_->showWindow(self_);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      started_ = true;
      startError_ = error;
      open_ = error.empty();
    }
    changed_.notify_all();
    if (!error.empty()) return;
    desk_->runMessageLoop();
    open_ = false;
    changed_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return started_; });
  if (!startError_.empty()) {
    const std::string e = startError_;
    lock.unlock();
    loop_.join();
    return qex::fail("cannot open the window \"" + opts_.ownTitle + "\": " + e);
  }
  markTime_ = Clock::now();
  return qex::Status::success();
}

void Terminal::stop() {
  if (!loop_.joinable()) return;
  if (open_.load() && self_ != 0) desk_->closeWindow(self_);
  loop_.join();
}

intptr_t Terminal::proc(desktop::Handle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (msg == desktop::kWmCopyData) {
    if (lParam == 0) return 0;
    const auto* cd = reinterpret_cast<const desktop::CopyData*>(lParam);
    std::string text;
    if (cd->lpData != nullptr && cd->cbData > 0) {
      const char* p = static_cast<const char*>(cd->lpData);
      size_t n = 0;
      while (n < cd->cbData && p[n] != '\0') ++n;
      text.assign(p, n);
    }
    onText(std::move(text));
    // A busy terminal: vexil waits in its send for this long.
    if (opts_.messageMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(opts_.messageMs));
    return 1;
  }
  if (msg == desktop::kWmDestroy) {
    open_ = false;
    desk_->postQuitMessage(0);
    return 0;
  }
  return desk_->defWindowProc(hwnd, msg, wParam, lParam);
}

void Terminal::onText(std::string text) {
  const auto wall = std::chrono::system_clock::now();
  if (text == kPoll) {
    ++polls_;
    if (verbose_) print(stamp(wall) + " " + text);
    std::string body;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (orders_.empty()) return;
      body = std::move(orders_.front());
      orders_.pop_front();
    }
    // Answered from inside the handler, while vexil still waits in its send: the batch is
    // in vexil's queue by the time the poll returns.
    const std::string batch = kOrderKey + body;
    print(stamp(std::chrono::system_clock::now()) + " >> " + batch);
    const desktop::Handle h = targetWindow(0);
    bool ok = false;
    if (h != 0) {
      const std::string bytes = batch + '\0';
      ok = desk_->sendCopyData(h, 0, 0, bytes.data(), static_cast<uint32_t>(bytes.size())).ok();
    }
    if (!ok) note("order batch not delivered: the window \"" + opts_.target + "\" is gone");
    return;
  }
  print(stamp(wall) + " " + display(text, pretty_));
  {
    std::lock_guard<std::mutex> lock(mu_);
    inbox_.push_back(Received{wall, Clock::now(), std::move(text)});
  }
  changed_.notify_all();
}

desktop::Handle Terminal::targetWindow(double waitSeconds) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(waitSeconds));
  for (;;) {
    const desktop::Handle h = desk_->findWindow(opts_.target);
    if (h != 0) return h;
    if (Clock::now() >= deadline || !open_.load()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void Terminal::markCommand(const std::string& command) {
  std::lock_guard<std::mutex> lock(mu_);
  lastCommand_ = command;
  markIndex_ = inbox_.size();
  markTime_ = Clock::now();
}

bool Terminal::send(const std::string& text) {
  markCommand(text);
  print(stamp(std::chrono::system_clock::now()) + " >> " + text);
  const std::string bytes = text + '\0';
  for (int attempt = 0; attempt < 2; ++attempt) {
    const desktop::Handle h = targetWindow(opts_.windowWaitSeconds);
    if (h == 0) break;
    if (desk_->sendCopyData(h, 0, 0, bytes.data(), static_cast<uint32_t>(bytes.size())).ok()) {
      return true;
    }
  }
  note("not sent: no window \"" + opts_.target + "\"");
  std::lock_guard<std::mutex> lock(mu_);
  outcomes_.push_back(Outcome{text, "", false, 0});
  return false;
}

bool Terminal::closeTarget(double seconds) {
  const std::string command = "close-target";
  markCommand(command);
  print(stamp(std::chrono::system_clock::now()) + " >> WM_CLOSE to \"" + opts_.target + "\"");
  const auto started = Clock::now();
  const auto deadline =
      started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  bool gone = false;
  const desktop::Handle h = targetWindow(opts_.windowWaitSeconds);
  if (h != 0 && desk_->closeWindow(h)) {
    while (Clock::now() < deadline) {
      if (desk_->findWindow(opts_.target) != h) {
        gone = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  note(gone ? "window \"" + opts_.target + "\" closed"
            : "window \"" + opts_.target + "\" did not close");
  std::lock_guard<std::mutex> lock(mu_);
  outcomes_.push_back(Outcome{command, "window gone", gone, gone ? ms : 0});
  return gone;
}

void Terminal::queueOrder(const std::string& body) {
  markCommand("order " + body);
  note("order queued for the next poll: " + body);
  std::lock_guard<std::mutex> lock(mu_);
  orders_.push_back(body);
}

bool Terminal::expect(const std::string& prefix, double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  std::unique_lock<std::mutex> lock(mu_);
  size_t scanned = markIndex_;
  std::optional<size_t> failure;
  auto scan = [&]() -> bool {
    for (; scanned < inbox_.size(); ++scanned) {
      const std::string& t = inbox_[scanned].text;
      if (t.compare(0, prefix.size(), prefix) == 0) return true;
      if (blamed_.count(scanned) != 0) continue;
      for (const auto& marker : failMarkers_) {
        if (t.find(marker) != std::string::npos) {
          blamed_.insert(scanned);
          failure = scanned;
          return false;
        }
      }
    }
    return false;
  };
  bool found = scan();
  while (!found && !failure && open_.load()) {
    const bool timedOut = changed_.wait_until(lock, deadline) == std::cv_status::timeout;
    found = scan();
    if (timedOut) break;
  }
  if (found) {
    const double ms =
        std::chrono::duration<double, std::milli>(inbox_[scanned].at - markTime_).count();
    outcomes_.push_back(Outcome{lastCommand_, prefix, true, ms < 0 ? 0 : ms});
    lock.unlock();
    note("ok: " + prefix + " (" + std::to_string(std::llround(ms)) + " ms)");
    return true;
  }
  outcomes_.push_back(Outcome{lastCommand_, prefix, false, 0});
  if (failure) {
    const std::string got = inbox_[*failure].text;
    lock.unlock();
    note("FAILED: wanted \"" + prefix + "\", got " + fold(got, 160, 120));
    return false;
  }
  lock.unlock();
  std::ostringstream s;
  s << "MISSING: nothing starting with \"" << prefix << "\" within " << seconds << " s";
  note(s.str());
  return false;
}

void Terminal::failOn(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  failMarkers_.push_back(text);
}

bool Terminal::pause(double seconds) {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(seconds));
  std::unique_lock<std::mutex> lock(mu_);
  return !changed_.wait_until(lock, deadline, [this] { return !open_.load(); });
}

std::vector<Received> Terminal::messages() const {
  std::lock_guard<std::mutex> lock(mu_);
  return inbox_;
}

std::vector<Outcome> Terminal::outcomes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return outcomes_;
}

bool Terminal::allMet() const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& o : outcomes_) {
    if (!o.answered) return false;
  }
  return true;
}

std::string Terminal::summary() const {
  const auto rows = outcomes();
  std::ostringstream s;
  const std::string rule(4 + 1 + 40 + 1 + 36 + 1 + 8 + 1 + 10, '-');
  s << cell("#", 4) << " " << cell("command", 40) << " " << cell("expected", 36) << " "
    << cell("answered", 8) << " "
    << "latency ms\n"
    << rule << "\n";
  size_t met = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (r.answered) ++met;
    char latency[32];
    std::snprintf(latency, sizeof latency, "%10.0f", r.latencyMs);
    s << cell(std::to_string(i + 1), 4) << " " << cell(r.command, 40) << " "
      << cell(r.expected.empty() ? "(not sent)" : r.expected, 36) << " "
      << cell(r.answered ? "yes" : "NO", 8) << " " << (r.answered ? latency : "         -") << "\n";
  }
  s << rule << "\n" << met << " of " << rows.size() << " answered";
  if (polls_.load() > 0) s << "; " << polls_.load() << " order polls served";
  s << "\n";
  return s.str();
}

void Terminal::note(const std::string& text) {
  print(stamp(std::chrono::system_clock::now()) + " -- " + text);
}

void Terminal::print(const std::string& line) {
  std::lock_guard<std::mutex> lock(printMu_);
  out_ << line << "\n";
  out_.flush();
}

}  // namespace termsim
