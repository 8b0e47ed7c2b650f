// The desktop stand-in's frame reader: any bytes written to a window's socket. The window
// must handle what is well formed, drop the connection on what is not, and keep serving.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "desktop/desktop.h"

namespace {

std::unique_ptr<desktop::Desktop> desk;
std::string socketPath;
std::atomic<uint64_t> handledBytes{0};

int connectWindow() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    __builtin_trap();  // the window is gone
  }
  return fd;
}

// Reads until the window closes the connection; a window that keeps it open longer than
// this after the input has ended hangs on a partial frame, which is a fault.
void drainUntilClosed(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
    if (ready <= 0) __builtin_trap();
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/qex-fuzz-desk-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  ::setenv("QEX_DESKTOP", dir, 1);
  desk = desktop::openDesktop();
  auto proc = [](desktop::Handle, uint32_t msg, uintptr_t, intptr_t lParam) -> intptr_t {
    if (msg == desktop::kWmCopyData && lParam != 0) {
      const auto* cd = reinterpret_cast<const desktop::CopyData*>(lParam);
      const auto* p = static_cast<const unsigned char*>(cd->lpData);
      uint64_t sum = 0;
      for (uint32_t i = 0; i < cd->cbData; ++i) sum += p[i];  // every byte must be readable
      handledBytes += sum;
      return 1;
    }
    return 0;  // WM_CLOSE and the rest: the window stays
  };
  // The window belongs to the thread that runs its loop.
  std::promise<bool> ready;
  std::thread([&ready, proc] {
    const bool ok = desk->registerClass("fuzz", proc) &&
                    desk->createWindow("fuzz", "fuzz_window", 400, 300).ok();
    ready.set_value(ok);
    if (ok) desk->runMessageLoop();
  }).detach();
  if (!ready.get_future().get()) return 1;
  socketPath = std::string(dir) + "/" + desktop::windowFileName("fuzz_window");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = connectWindow();
  uint8_t id[8];
  size_t got = 0;
  while (got < sizeof id) {
    ssize_t r = ::recv(fd, id + got, sizeof id - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) __builtin_trap();
    got += static_cast<size_t>(r);
  }
  size_t sent = 0;
  while (sent < size) {
    ssize_t w = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;  // the window dropped us (an oversize frame): fine
    sent += static_cast<size_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
  drainUntilClosed(fd);
  ::close(fd);

  // Still serving: a well-formed message gets its answer.
  fd = connectWindow();
  got = 0;
  while (got < sizeof id) {
    ssize_t r = ::recv(fd, id + got, sizeof id - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) __builtin_trap();
    got += static_cast<size_t>(r);
  }
  uint8_t frame[24 + 2] = {74, 0, 0, 0};
  frame[20] = 2;
  frame[24] = 'o';
  frame[25] = 'k';
  ssize_t w;
  do {
    w = ::send(fd, frame, sizeof frame, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  if (w != sizeof frame) __builtin_trap();
  uint8_t reply[8];
  got = 0;
  while (got < sizeof reply) {
    ssize_t r = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) __builtin_trap();
    got += static_cast<size_t>(r);
  }
  if (reply[0] != 1) __builtin_trap();
  ::close(fd);
  return 0;
}
