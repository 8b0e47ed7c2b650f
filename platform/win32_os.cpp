#include <windows.h>
// (after windows.h)
#include <process.h>

#include <ctime>
#include <memory>

#include "platform/os.h"

namespace qex::os {
namespace {

unsigned __stdcall threadMain(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return 0;
}

}  // namespace

int64_t localZoneOffsetSeconds() {
  // The C runtime applies TZ when set and the system's zone otherwise; reading the local
  // broken-down time back as if it were UTC gives the offset, daylight saving included.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (localtime_s(&local, &now) != 0) return 0;
  return static_cast<int64_t>(_mkgmtime(&local) - now);
}

Status startDetachedThread(size_t stackBytes, std::function<void()> body) {
  auto heap = std::make_unique<std::function<void()>>(std::move(body));
  const uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(stackBytes), &threadMain,
                                          heap.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == 0) return fail("cannot start a thread: error " + std::to_string(GetLastError()));
  heap.release();  // the thread owns it now
  CloseHandle(reinterpret_cast<HANDLE>(handle));
  return {};
}

// Windows keeps a thread's committed stack pages; nothing is given back here.
void releaseUnusedStack() {}

void useUtf8Console() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
}

}  // namespace qex::os
