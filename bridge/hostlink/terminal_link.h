// The send side of the link to the terminal: every message to the terminal's window
// "Quillmarsh_InfoWindow" goes through sendmsg2qexo, from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "desktop/desktop.h"

namespace qex {

inline constexpr const char* kTerminalWindowTitle = "Quillmarsh_InfoWindow";

// Sends s (its bytes and a closing NUL, wParam 0, dwData 0) synchronously to the terminal.
// The terminal's window handle is looked up once and reused while it names a window; when
// the window is gone it is looked up again. Without a window: logs "未找到窗口句柄" and
// drops the text.
void sendmsg2qexo(std::string_view s);

// Start-up hands over the desktop that sendmsg2qexo sends through.
void attachDesktop(desktop::Desktop* desk);

// Replaces the window send by a hook (module tests that have no terminal window).
void setSendHook(std::function<void(std::string_view)> hook);

}  // namespace qex
