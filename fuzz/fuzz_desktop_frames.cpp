// The desktop stand-in's frame reader: any bytes written to a live window's socket. The window
// must handle exactly the requests the pure decoder (desktop/standin_wire.h) reads from those
// bytes, in order, answer each, drop the connection at the first one it refuses or at the end
// of the input, never hang on a partial frame, and keep serving. The decoder's own invariants
// (limits, re-encoding) are checked in process, much faster, by fuzz_desktop_wire; this target
// checks the window around it.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <span>
#include <string>
#include <thread>

#include "desktop/desktop.h"
#include "desktop/standin_wire.h"

namespace {

std::unique_ptr<desktop::Desktop> desk;
std::string socketPath;
std::atomic<uint64_t> handledMessages{0};
std::atomic<uint64_t> handledBytes{0};

namespace wire = desktop::wire;

// Connects and reads the window id the window answers with.
int connectWindow() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    __builtin_trap();  // the window is gone
  }
  uint8_t id[wire::kIdSize];
  size_t got = 0;
  while (got < sizeof id) {
    ssize_t r = ::recv(fd, id + got, sizeof id - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) __builtin_trap();
    got += static_cast<size_t>(r);
  }
  return fd;
}

// What the window procedure below answers to a request.
int64_t answerTo(uint32_t msg, bool hasData) {
  return msg == desktop::kWmCopyData && hasData;
}

// Reads until the window closes the connection; a window that keeps it open longer than
// this after the input has ended hangs on a partial frame, which is a fault. Gives what came.
std::string drainUntilClosed(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
    if (ready <= 0) __builtin_trap();
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return got;
    got.append(buf, static_cast<size_t>(r));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/qex-fuzz-desk-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  ::setenv("QEX_DESKTOP", dir, 1);
  // The desktop folder goes with the run (libFuzzer ends through exit()).
  static std::string folder = dir;
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  });
  desk = desktop::openDesktop();
  auto proc = [](desktop::Handle, uint32_t msg, uintptr_t, intptr_t lParam) -> intptr_t {
    ++handledMessages;
    if (msg == desktop::kWmCopyData && lParam != 0) {
      const auto* cd = reinterpret_cast<const desktop::CopyData*>(lParam);
      const auto* p = static_cast<const unsigned char*>(cd->lpData);
      uint64_t sum = 0;
      for (uint32_t i = 0; i < cd->cbData; ++i) sum += p[i];  // every byte must be readable
      handledBytes += sum;
    }
    return answerTo(msg, lParam != 0);  // WM_CLOSE and the rest: 0, the window stays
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
  // What the window must make of the bytes: the requests before the first one that is
  // incomplete or refused, each answered in turn.
  uint64_t expectMessages = 0;
  uint64_t expectBytes = 0;
  std::string expectReplies;
  for (std::span<const uint8_t> in(data, size);;) {
    const auto d = wire::decodeRequest(in);
    if (d.status != wire::Decoded::Status::kRequest) break;
    ++expectMessages;
    if (d.request.msg == desktop::kWmCopyData && d.request.data)
      for (unsigned char c : *d.request.data) expectBytes += c;
    const auto reply = wire::encodeReply(answerTo(d.request.msg, d.request.data.has_value()));
    expectReplies.append(reply.begin(), reply.end());
    in = in.subspan(d.size);
  }
  handledMessages = 0;
  handledBytes = 0;

  int fd = connectWindow();
  size_t sent = 0;
  while (sent < size) {
    ssize_t w = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;  // the window dropped us (an oversize frame): fine
    sent += static_cast<size_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
  const std::string replies = drainUntilClosed(fd);
  ::close(fd);
  // The window closed the connection after its last reply: every handled request is counted.
  if (replies != expectReplies || handledMessages != expectMessages || handledBytes != expectBytes)
    __builtin_trap();

  // Still serving: a well-formed message gets its answer.
  fd = connectWindow();
  static const std::string frame =
      wire::encodeRequest({desktop::kWmCopyData, 0, 0, std::string("ok")}).value();
  ssize_t w;
  do {
    w = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  if (w != static_cast<ssize_t>(frame.size())) __builtin_trap();
  std::array<uint8_t, wire::kReplySize> reply;
  size_t got = 0;
  while (got < reply.size()) {
    ssize_t r = ::recv(fd, reply.data() + got, reply.size() - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) __builtin_trap();
    got += static_cast<size_t>(r);
  }
  if (wire::decodeReply(reply) != 1) __builtin_trap();
  ::close(fd);
  return 0;
}
