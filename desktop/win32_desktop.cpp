// The desktop on Windows: the real Win32 window and message calls.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>

#include "desktop/desktop.h"

namespace desktop {
namespace {

static_assert(sizeof(CopyData) == sizeof(COPYDATASTRUCT));
static_assert(offsetof(CopyData, dwData) == offsetof(COPYDATASTRUCT, dwData));
static_assert(offsetof(CopyData, cbData) == offsetof(COPYDATASTRUCT, cbData));
static_assert(offsetof(CopyData, lpData) == offsetof(COPYDATASTRUCT, lpData));
static_assert(sizeof(Handle) == sizeof(HWND));

const char* const kInvalidHandle = "invalid window handle";

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

// Window procedures by class name. Entries are never removed: a class stays registered
// for the life of the process, and std::map nodes keep their address.
std::mutex gMu;
std::map<std::wstring, WindowProc> gProcs;

const WindowProc* procForClass(HWND hwnd) {
  wchar_t name[257];
  int n = GetClassNameW(hwnd, name, 257);
  if (n <= 0) return nullptr;
  std::lock_guard lock(gMu);
  auto it = gProcs.find(std::wstring(name, static_cast<size_t>(n)));
  return it == gProcs.end() ? nullptr : &it->second;
}

LRESULT CALLBACK dispatchProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* proc = reinterpret_cast<const WindowProc*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!proc) {
    proc = procForClass(hwnd);
    if (!proc) return DefWindowProcW(hwnd, msg, wParam, lParam);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(proc));
  }
  try {
    return static_cast<LRESULT>((*proc)(reinterpret_cast<Handle>(hwnd), msg,
                                        static_cast<uintptr_t>(wParam),
                                        static_cast<intptr_t>(lParam)));
  } catch (const std::exception& e) {
    // Nothing may unwind through the system's caller.
    std::fprintf(stderr, "window procedure failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "window procedure failed\n");
  }
  return 0;
}

class Win32Desktop final : public Desktop {
 public:
  qex::Status registerClass(const std::string& className, WindowProc proc) override {
    std::wstring name = widen(className);
    if (name.empty() || !proc) return qex::fail("RegisterClassEx failed");
    {
      std::lock_guard lock(gMu);
      if (!gProcs.emplace(name, std::move(proc)).second) return qex::fail("RegisterClassEx failed");
    }
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.style = CS_HREDRAW | CS_VREDRAW;
    wc.lpfnWndProc = dispatchProc;
    wc.cbClsExtra = 0;
    wc.cbWndExtra = 0;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hIcon = nullptr;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
    wc.lpszMenuName = nullptr;
    wc.lpszClassName = name.c_str();
    wc.hIconSm = nullptr;
    if (!RegisterClassExW(&wc)) {
      std::lock_guard lock(gMu);
      gProcs.erase(name);
      return qex::fail("RegisterClassEx failed");
    }
    return {};
  }

  qex::Result<Handle> createWindow(const std::string& className, const std::string& title,
                                   int width, int height) override {
    std::wstring cls = widen(className);
    std::wstring name = widen(title);
    HWND hwnd = CreateWindowExW(0, cls.c_str(), name.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                CW_USEDEFAULT, width, height, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    if (!hwnd) return qex::fail("CreateWindowEx failed");
    return reinterpret_cast<Handle>(hwnd);
  }

  void showWindow(Handle hwnd) override {
    ShowWindow(toHwnd(hwnd), SW_SHOW);
    UpdateWindow(toHwnd(hwnd));
  }

  int runMessageLoop() override {
    MSG msg{};
    for (;;) {
      BOOL r = GetMessageW(&msg, nullptr, 0, 0);
      if (r == 0) return static_cast<int>(msg.wParam);
      if (r == -1) return -1;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  intptr_t defWindowProc(Handle hwnd, uint32_t msg, uintptr_t wParam, intptr_t lParam) override {
    return static_cast<intptr_t>(DefWindowProcW(toHwnd(hwnd), msg, static_cast<WPARAM>(wParam),
                                                static_cast<LPARAM>(lParam)));
  }

  void postQuitMessage(int exitCode) override { PostQuitMessage(exitCode); }

  void destroyWindow(Handle hwnd) override { DestroyWindow(toHwnd(hwnd)); }

  Handle findWindow(const std::string& title) override {
    std::wstring name = widen(title);
    return reinterpret_cast<Handle>(FindWindowW(nullptr, name.c_str()));
  }

  qex::Result<intptr_t> sendCopyData(Handle target, uintptr_t wParam, uintptr_t dwData,
                                     const void* data, uint32_t size) override {
    HWND hwnd = toHwnd(target);
    if (!hwnd || !IsWindow(hwnd)) return qex::fail(kInvalidHandle);
    COPYDATASTRUCT cds{};
    cds.dwData = static_cast<ULONG_PTR>(dwData);
    cds.cbData = size;
    cds.lpData = const_cast<void*>(data);
    SetLastError(ERROR_SUCCESS);
    LRESULT r = SendMessageW(hwnd, WM_COPYDATA, static_cast<WPARAM>(wParam),
                             data ? reinterpret_cast<LPARAM>(&cds) : 0);
    if (r == 0 && GetLastError() == ERROR_INVALID_WINDOW_HANDLE) return qex::fail(kInvalidHandle);
    return static_cast<intptr_t>(r);
  }

  bool closeWindow(Handle target) override {
    HWND hwnd = toHwnd(target);
    if (!hwnd || !IsWindow(hwnd)) return false;
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    return true;
  }

  bool isWindow(Handle target) override { return target != 0 && IsWindow(toHwnd(target)); }

 private:
  static HWND toHwnd(Handle h) { return reinterpret_cast<HWND>(h); }
};

}  // namespace

std::unique_ptr<Desktop> openDesktop() {
  return std::make_unique<Win32Desktop>();
}

}  // namespace desktop
