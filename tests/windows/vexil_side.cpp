// The vexil side of the host-link test: vexil's real Window, WndProc, handleCopyData, queues
// and sendmsg2qexo over the Win32 desktop. A stand-in for the scheduler hands every queued
// text back to the terminal ("Q:" + text from cmdq, "O:" + text from cmdOrderQ), so the
// terminal side can see exactly what the window procedure queued.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "bridge/core/context.h"
#include "bridge/core/log.h"
#include "bridge/core/terminal_port.h"
#include "bridge/hostlink/window.h"

int runVexilSide() {
  auto desk = desktop::openDesktop();
  auto ctx = std::make_shared<qex::Context>();
  ctx->terminal = std::make_shared<qex::WindowTerminalPort>(*desk);

  // What start-up tells the terminal first.
  ctx->sendmsg2qexo("CTP#MSG=币安登录成功！");
  ctx->sendmsg2qexo("CTP#getorder");

  qex::Window window(*desk, *ctx);
  if (auto st = window.RegisterClass(qex::kVexilClass); !st) return 3;
  if (auto st = window.CreateWindow(qex::kVexilClass, qex::kVexilTitle); !st) return 4;
  window.Show();

  std::atomic<bool> stop{false};
  std::thread echo([&stop, &desk, &window, &ctx] {
    while (!stop.load()) {
      bool any = false;
      while (auto text = ctx->cmdq.tryTake()) {
        ctx->sendmsg2qexo("Q:" + *text);
        any = true;
        if (*text == "SEND-OWN-NO-DATA") {
          // lParam 0 through the real dispatch, from a thread of this process (Wine cannot
          // carry a null COPYDATASTRUCT between processes).
          auto r = desk->sendCopyData(window.hwnd, 0, 0, nullptr, 0);
          ctx->sendmsg2qexo("R:" + (r ? std::to_string(*r) : r.error()));
        }
      }
      while (auto text = ctx->cmdOrderQ.tryTake()) {
        ctx->sendmsg2qexo("O:" + *text);
        any = true;
      }
      if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  window.Run();
  stop.store(true);
  echo.join();
  VLOG("loop ended");
  qex::log::flush();
  return 0;
}
