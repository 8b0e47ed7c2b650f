// vexil's one window: the terminal finds it by class "vexil" / title "vexil_title" and
// sends it texts by WM_COPYDATA, which go into cmdq, or into cmdOrderQ for order batches.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/core/context.h"
#include "common/result.h"
#include "desktop/desktop.h"

namespace qex {

inline constexpr const char* kVexilClass = "vexil";
inline constexpr const char* kVexilTitle = "vexil_title";

class Window {
 public:
  Window(desktop::Desktop& desk, Context& ctx) : desk_(desk), ctx_(ctx) {}

  Status RegisterClass(const std::string& className);
  Status CreateWindow(const std::string& className, const std::string& windowName);
  void Show();
  void Run();

  intptr_t WndProc(desktop::Handle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam);
  intptr_t handleCopyData(desktop::Handle hwnd, uintptr_t wParam, intptr_t lParam);

  desktop::Handle hwnd = 0;

 private:
  desktop::Desktop& desk_;
  Context& ctx_;
};

// The text a WM_COPYDATA carries: the bytes before the first NUL within cbData; empty
// when no NUL lies within them, when lpData is null or cbData is 0.
std::string copyDataText(const desktop::CopyData& cds);

}  // namespace qex
