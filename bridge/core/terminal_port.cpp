#include "bridge/core/terminal_port.h"

#include <string>

#include "bridge/core/log.h"

namespace qex {

void NoTerminal::send(std::string_view) {
  VLOG("未找到窗口句柄");
}

void WindowTerminalPort::send(std::string_view s) {
  desktop::Desktop* desk = desk_.load();
  if (desk == nullptr) {
    VLOG("未找到窗口句柄");
    return;
  }
  std::string bytes(s);
  bytes.push_back('\0');
  const auto size = static_cast<uint32_t>(bytes.size());
  desktop::Handle target = HWND_msg.load();
  if (target != 0) {
    if (desk->sendCopyData(target, 0, 0, bytes.data(), size).ok()) return;
    // The window behind the cached handle is gone (the terminal restarted): look again.
    HWND_msg.compare_exchange_strong(target, 0);
  }
  target = desk->findWindow(kTerminalWindowTitle);
  if (target == 0) {
    VLOG("未找到窗口句柄");
    return;
  }
  HWND_msg.store(target);
  (void)desk->sendCopyData(target, 0, 0, bytes.data(), size);
}

}  // namespace qex
