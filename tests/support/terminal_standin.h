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
  // Opens the window on its own thread (honours $QEX_DESKTOP); throws when it cannot.
  explicit TerminalStandin(std::string title = "Quillmarsh_InfoWindow");
  ~TerminalStandin();
  TerminalStandin(const TerminalStandin&) = delete;
  TerminalStandin& operator=(const TerminalStandin&) = delete;

  // Every text received so far, in arrival order.
  std::vector<std::string> messages() const;

  // Waits until pred holds for the texts received so far; false on timeout.
  bool waitFor(std::function<bool(const std::vector<std::string>&)> pred,
               std::chrono::milliseconds timeout);

  // The first text at index from or later that starts with prefix.
  std::optional<std::string> waitForPrefix(std::string_view prefix,
                                           std::chrono::milliseconds timeout, size_t from = 0);

  // On the next "CTP#getorder" the batch is sent to "vexil_title" from inside the handler.
  void queueOrderBatch(std::string batch);

  // While polls are held, a "CTP#getorder" is recorded and then left unanswered until
  // releasePolls(): vexil's scheduler waits in that send, at the start of a cycle's order
  // part, while its window goes on taking commands into the queues.
  void holdPolls();
  void releasePolls();
  // Waits until a poll is being held.
  bool waitPollHeld(std::chrono::milliseconds timeout);

  // Sends text (and its closing NUL) to "vexil_title"; false when that window is not there.
  bool sendCommand(std::string_view text);

  // The window's handle (0 once closed).
  desktop::Handle handle() const;

  // Closes the window and ends its thread. Idempotent.
  void close();

 private:
  intptr_t proc(desktop::Handle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);
  bool sendToVexil(const std::string& text);

  std::string title_;
  std::unique_ptr<desktop::Desktop> desktop_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
  std::deque<std::string> batches_;
  desktop::Handle hwnd_ = 0;
  desktop::Handle vexil_ = 0;
  bool holdPolls_ = false;
  bool pollHeld_ = false;
  std::mutex closeMu_;
};
