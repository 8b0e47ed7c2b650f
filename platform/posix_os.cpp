#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "platform/os.h"

namespace qex::os {
namespace {

void* threadMain(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  (*body)();
  return nullptr;
}

}  // namespace

int64_t localZoneOffsetSeconds() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_gmtoff;
}

Status startDetachedThread(size_t stackBytes, std::function<void()> body) {
  auto heap = std::make_unique<std::function<void()>>(std::move(body));
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &threadMain, heap.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(std::string("cannot start a thread: ") + std::strerror(rc));
  heap.release();  // the thread owns it now
  return {};
}

void releaseUnusedStack() {
#if defined(__GLIBC__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  size_t size = 0;
  const int rc = pthread_attr_getstack(&attr, &base, &size);
  pthread_attr_destroy(&attr);
  if (rc != 0) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  char here = 0;
  // What this function and whatever it calls may still use stays.
  constexpr uintptr_t kKeep = 16 * 1024;
  const uintptr_t low = (reinterpret_cast<uintptr_t>(base) + page - 1) & ~(page - 1);
  const uintptr_t high = (reinterpret_cast<uintptr_t>(&here) - kKeep) & ~(page - 1);
  if (high > low) madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
#endif
}

void useUtf8Console() {}

}  // namespace qex::os
