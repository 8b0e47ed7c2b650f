// The stand-in for the QEX terminal: its information window, what it has received, the
// order batches waiting for the next poll, and the record of expectations.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "desktop/desktop.h"

namespace termsim {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string ownTitle = "Quillmarsh_InfoWindow";
  std::string target = "vexil_title";
  bool verbose = false;           // also print the "CTP#getorder" polls
  bool pretty = false;            // indent JSON snapshots
  double windowWaitSeconds = 10;  // how long a send waits for the target window to appear
  int messageMs = 0;              // the terminal's own time per message (a busy terminal)
  std::ostream* out = nullptr;    // the transcript; std::cout when null
};

struct Received {
  std::chrono::system_clock::time_point wall;
  Clock::time_point at;
  std::string text;
};

// One row of the closing summary.
struct Outcome {
  std::string command;   // what was sent or queued before the expectation
  std::string expected;  // the prefix waited for; empty for a send that failed
  bool answered = false;
  double latencyMs = 0;
};

class Terminal {
 public:
  explicit Terminal(Options opts);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Opens the information window on its own thread and waits until it exists.
  qex::Status start();
  // Closes the window and ends its thread.
  void stop();
  // False once the window has ended (closed by a signal, or stopped).
  bool open() const { return open_.load(); }

  // Sends a text to the target window, waiting for the window to appear if need be.
  bool send(const std::string& text);
  // Queues an order batch body; it goes out as "CTP#Order=" + body on the next poll.
  void queueOrder(const std::string& body);
  // Waits for a message that starts with prefix, received after the last command.
  bool expect(const std::string& prefix, double seconds);
  // A message containing text that arrives while an expect waits fails that expect at
  // once (each such message fails one expect at most).
  void failOn(const std::string& text);
  // Sends WM_CLOSE to the target window and waits until it is gone; a summary row records
  // whether it went within the limit.
  bool closeTarget(double seconds);
  // Sleeps, returning early (false) when the window ends.
  bool pause(double seconds);

  std::vector<Received> messages() const;
  std::vector<Outcome> outcomes() const;
  uint64_t pollCount() const { return polls_.load(); }
  bool allMet() const;
  std::string summary() const;

  void setVerbose(bool v) { verbose_ = v; }
  void setPretty(bool v) { pretty_ = v; }
  // Prints one transcript line with a time stamp.
  void note(const std::string& text);

 private:
  intptr_t proc(desktop::Handle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);
  void onText(std::string text);
  void markCommand(const std::string& command);
  desktop::Handle targetWindow(double waitSeconds);
  void print(const std::string& line);

  Options opts_;
  std::ostream& out_;
  std::unique_ptr<desktop::Desktop> desk_;
  std::thread loop_;
  desktop::Handle self_ = 0;
  std::atomic<bool> open_{false};
  std::atomic<bool> verbose_;
  std::atomic<bool> pretty_;
  std::atomic<uint64_t> polls_{0};

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::vector<Received> inbox_;
  std::deque<std::string> orders_;
  std::vector<Outcome> outcomes_;
  std::vector<std::string> failMarkers_;
  std::set<size_t> blamed_;  // inbox indices that already failed an expect
  std::string lastCommand_ = "(start)";
  size_t markIndex_ = 0;
  Clock::time_point markTime_;
  bool started_ = false;
  std::string startError_;

  std::mutex printMu_;
};

}  // namespace termsim
