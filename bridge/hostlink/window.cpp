#include "bridge/hostlink/window.h"

#include <cstring>

#include "bridge/core/context.h"
#include "bridge/core/log.h"

namespace qex {

Status Window::RegisterClass(const std::string& className) {
  auto st = desk_.registerClass(className, [this](desktop::Handle h, uint32_t msg, uintptr_t wp,
                                                  intptr_t lp) { return WndProc(h, msg, wp, lp); });
  if (!st) {
    VLOG(st.error());
    return fail("RegisterClassEx failed");
  }
  return Status::success();
}

Status Window::CreateWindow(const std::string& className, const std::string& windowName) {
  auto created = desk_.createWindow(className, windowName, 400, 300);
  if (!created) {
    VLOG(created.error());
    return fail("CreateWindowEx failed");
  }
  hwnd = *created;
  return Status::success();
}

void Window::Show() {
  desk_.showWindow(hwnd);
}

void Window::Run() {
  desk_.runMessageLoop();
}

intptr_t Window::WndProc(desktop::Handle h, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  switch (msg) {
    case desktop::kWmDestroy:
      desk_.postQuitMessage(0);
      return 0;
    case desktop::kWmCopyData:
      return handleCopyData(h, wParam, lParam);
    default:
      return desk_.defWindowProc(h, msg, wParam, lParam);
  }
}

std::string copyDataText(const desktop::CopyData& cds) {
  if (cds.lpData == nullptr || cds.cbData == 0) return {};
  const char* bytes = static_cast<const char*>(cds.lpData);
  const void* nul = std::memchr(bytes, '\0', cds.cbData);
  if (nul == nullptr) return {};
  return std::string(bytes, static_cast<const char*>(nul) - bytes);
}

intptr_t Window::handleCopyData(desktop::Handle, uintptr_t, intptr_t lParam) {
  if (lParam == 0) return 0;
  std::string text = copyDataText(*reinterpret_cast<const desktop::CopyData*>(lParam));
  VLOG(text);
  // A full queue drops the text; it has been logged on arrival.
  if (text.find("CTP#Order=") != std::string::npos) {
    (void)ctx_.cmdOrderQ.Enqueue(std::move(text));
  } else {
    (void)ctx_.cmdq.Enqueue(std::move(text));
  }
  return 1;
}

}  // namespace qex
