#include "bridge/hostlink/terminal_link.h"

#include <atomic>
#include <mutex>
#include <string>

#include "bridge/hostlink/log.h"

namespace qex {
namespace {

std::atomic<desktop::Desktop*> g_desktop{nullptr};
std::atomic<desktop::Handle> HWND_msg{0};

std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& hook() {
  static std::function<void(std::string_view)> h;
  return h;
}

}  // namespace

void attachDesktop(desktop::Desktop* desk) {
  g_desktop.store(desk);
}

void setSendHook(std::function<void(std::string_view)> h) {
  std::lock_guard<std::mutex> hold(hookMutex());
  hook() = std::move(h);
}

void sendmsg2qexo(std::string_view s) {
  {
    std::function<void(std::string_view)> h;
    {
      std::lock_guard<std::mutex> hold(hookMutex());
      h = hook();
    }
    if (h) {
      h(s);
      return;
    }
  }
  desktop::Desktop* desk = g_desktop.load();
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
