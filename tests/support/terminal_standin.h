// A stand-in for the terminal's information window, for tests: records every text it
// receives, answers each with 1, and hands out queued order batches when polled.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/desktop.h"

class TerminalStandin {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on the window's thread with every text as it arrives, before it is recorded.
  using Observer = std::function<void(std::string_view text, Clock::time_point at)>;

  // Opens the window on its own thread (honours $QEX_DESKTOP); throws when it cannot.
  explicit TerminalStandin(std::string title = "Quillmarsh_InfoWindow");
  // The same window with an observer; keep false leaves every text to the observer alone
  // (floods of benchmark messages): messages() and the waits then see none of them.
  TerminalStandin(Observer observer, bool keep);
  ~TerminalStandin();
  TerminalStandin(const TerminalStandin&) = delete;
  TerminalStandin& operator=(const TerminalStandin&) = delete;

  // Every text received so far, in arrival order.
  std::vector<std::string> messages() const;
  size_t messageCount() const;

  // The texts from index from on, each with the moment it arrived.
  struct Received {
    Clock::time_point at;
    std::string text;
  };
  std::vector<Received> received(size_t from = 0) const;

  // Waits until pred holds for the texts received so far; false on timeout.
  bool waitFor(std::function<bool(const std::vector<std::string>&)> pred,
               std::chrono::milliseconds timeout);

  // The first text at index from or later that starts with prefix.
  std::optional<std::string> waitForPrefix(std::string_view prefix,
                                           std::chrono::milliseconds timeout, size_t from = 0);

  // On the next "CTP#getorder" the batch is sent to "vexil_title" from inside the handler.
  void queueOrderBatch(std::string batch);
  // When vexil last took a batch handed out by a poll (its send returned); nullopt before.
  std::optional<Clock::time_point> lastBatchTaken() const;

  // While polls are held, a "CTP#getorder" is recorded and then left unanswered until
  // releasePolls(): vexil's scheduler waits in that send, at the start of a cycle's order
  // part, while its window goes on taking commands into the queues.
  void holdPolls();
  void releasePolls();
  // Waits until a poll is being held.
  bool waitPollHeld(std::chrono::milliseconds timeout);

  // Sends text (and its closing NUL) to "vexil_title"; false when that window is not there.
  bool sendCommand(std::string_view text);
  // Waits until "vexil_title" is there to take commands (vexil opens it after its start-up
  // lines); false if it did not come within the timeout.
  bool waitForVexil(std::chrono::milliseconds timeout);

  // The window's handle (0 once closed).
  desktop::Handle handle() const;

  // Closes the window and ends its thread. Idempotent.
  void close();

 private:
  intptr_t proc(desktop::Handle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);
  bool sendToVexil(const std::string& text);

  void open();

  std::string title_;
  Observer observer_;  // set before the window's thread starts, read only by it
  bool keep_ = true;
  std::unique_ptr<desktop::Desktop> desktop_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  std::vector<Clock::time_point> arrivals_;  // one for each of messages_
  std::optional<Clock::time_point> batchTaken_;
  std::deque<std::string> batches_;
  desktop::Handle hwnd_ = 0;
  desktop::Handle vexil_ = 0;
  bool holdPolls_ = false;
  bool pollHeld_ = false;
  std::mutex closeMu_;
};
