// The send side of the link to the terminal. Every text for the terminal goes through a
// TerminalPort, from any thread; the product's port is the terminal's window
// "Quillmarsh_InfoWindow", tests put their own port in its place.
#pragma once

#include <atomic>
#include <string_view>

#include "desktop/desktop.h"

namespace qex {

inline constexpr const char* kTerminalWindowTitle = "Quillmarsh_InfoWindow";

class TerminalPort {
 public:
  virtual ~TerminalPort() = default;
  // Delivers one text; never fails towards the caller (a lost text is logged).
  virtual void send(std::string_view text) = 0;
};

// Without a terminal: every text is dropped with the log line "未找到窗口句柄".
class NoTerminal final : public TerminalPort {
 public:
  void send(std::string_view text) override;
};

// The terminal's window on the desktop. Sends each text (its bytes and a closing NUL,
// wParam 0, dwData 0) synchronously. The window handle is looked up once and reused while
// it names a window; when the window is gone it is looked up again. Without a window: logs
// "未找到窗口句柄" and drops the text. The desktop must outlive the port, or be detached
// before it goes.
class WindowTerminalPort final : public TerminalPort {
 public:
  explicit WindowTerminalPort(desktop::Desktop& desk) : desk_(&desk) {}
  void send(std::string_view text) override;
  // From now on behaves as NoTerminal.
  void detach() { desk_.store(nullptr); }

 private:
  std::atomic<desktop::Desktop*> desk_;
  std::atomic<desktop::Handle> HWND_msg{0};
};

}  // namespace qex
