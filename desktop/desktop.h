// The window-message services the programs need of the desktop, behind one interface.
// On Windows the real Win32 calls serve it; elsewhere the desktop stand-in (Unix-domain
// sockets under the desktop folder) serves it with the same wire meaning.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace desktop {

// Message numbers as Win32 has them.
constexpr uint32_t kWmDestroy = 2;
constexpr uint32_t kWmClose = 16;
constexpr uint32_t kWmCopyData = 74;

// Same members and layout as Win32's COPYDATASTRUCT (ULONG_PTR, DWORD, PVOID).
struct CopyData {
  uintptr_t dwData;
  uint32_t cbData;
  const void* lpData;
};

// A window handle: the HWND value on Windows, a window id on the stand-in. 0 is no window.
using Handle = uintptr_t;

// A window procedure. For kWmCopyData, lParam is 0 or points to a CopyData that is valid
// only during the call.
using WindowProc =
    std::function<intptr_t(Handle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam)>;

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Registers a window class whose windows are served by proc.
  // Error "RegisterClassEx failed" when refused.
  virtual qex::Status registerClass(const std::string& className, WindowProc proc) = 0;

  // Creates a top-level window of a registered class. Error "CreateWindowEx failed".
  virtual qex::Result<Handle> createWindow(const std::string& className, const std::string& title,
                                           int width, int height) = 0;

  // Shows and paints the window (no effect on the stand-in).
  virtual void showWindow(Handle hwnd) = 0;

  // Runs the calling thread's message loop until the quit message; returns its exit code.
  virtual int runMessageLoop() = 0;

  // The default window procedure: WM_CLOSE destroys the window (which sends WM_DESTROY to
  // the procedure); everything else gives 0.
  virtual intptr_t defWindowProc(Handle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) = 0;

  // Posts the quit message to the calling thread's loop.
  virtual void postQuitMessage(int exitCode) = 0;

  // Destroys a window of this process (WM_DESTROY reaches its procedure).
  virtual void destroyWindow(Handle hwnd) = 0;

  // The top-level window with this title (any class), or 0.
  virtual Handle findWindow(const std::string& title) = 0;

  // Sends WM_COPYDATA synchronously and returns the window procedure's result.
  // data == nullptr sends lParam 0 (no CopyData at all). Error "invalid window handle"
  // when the window behind the handle is gone.
  virtual qex::Result<intptr_t> sendCopyData(Handle target, uintptr_t wParam, uintptr_t dwData,
                                             const void* data, uint32_t size) = 0;

  // Asks a window to close, as its close box does (sends WM_CLOSE). False when it is gone.
  virtual bool closeWindow(Handle target) = 0;

  // True while the handle names a live window.
  virtual bool isWindow(Handle target) = 0;
};

// The platform's desktop: Win32 on Windows, the stand-in elsewhere. Creating it also makes
// SIGINT/SIGTERM close this process's windows on the stand-in. Never fails; errors of the
// stand-in (an unsafe desktop folder) surface from registerClass/createWindow/findWindow.
std::unique_ptr<Desktop> openDesktop();

#ifndef _WIN32
// The stand-in's desktop folder ($QEX_DESKTOP, $XDG_RUNTIME_DIR/qex-desktop or
// /tmp/qex-desktop-<uid>), created with mode 0700 on first use. An error when it cannot be
// made or is unsafe (another owner, or any group/other permission).
qex::Result<std::string> desktopFolder();

// The file name of a window's socket in the desktop folder: every byte of the title outside
// A-Z a-z 0-9 . _ - becomes %XX (upper-case hex), then ".win".
std::string windowFileName(std::string_view title);
#endif

}  // namespace desktop
