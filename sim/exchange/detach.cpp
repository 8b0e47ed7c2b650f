#include "sim/exchange/detach.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace exsim {
namespace {

// The same line a server in the foreground prints, so scripts read one form.
constexpr char kReady[] = "exsim listening on 127.0.0.1:";
// A server that neither reports nor ends by then is stuck: a script should not hang on it.
constexpr std::chrono::seconds kReadyWithin{60};

// Reads fd until the other end closes (true) or the deadline passes (false).
bool readUntilClosed(int fd, std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + kReadyWithin;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r <= 0) {
      if (r < 0 && errno != EINTR) return false;
      continue;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.append(buf, static_cast<size_t>(n));
  }
}

// The starting process: relays the server's messages and ends with its verdict.
[[noreturn]] void awaitServer(pid_t server, int fd, const std::string& pidFile) {
  std::string text;
  const bool closed = readUntilClosed(fd, text);
  // The ready line is the last the server sends; whatever came before it goes to stderr.
  const bool whole = !text.empty() && text.back() == '\n';
  const size_t end = whole ? text.rfind('\n', text.size() - 2) : std::string::npos;
  const size_t last = end == std::string::npos ? 0 : end + 1;
  const bool ready = closed && whole && text.compare(last, sizeof kReady - 1, kReady) == 0;
  std::fwrite(text.data(), 1, ready ? last : text.size(), stderr);
  if (ready) {
    std::fwrite(text.data() + last, 1, text.size() - last, stdout);
    std::printf(
        "exsim runs in the background as process %ld (its id is in %s); kill %ld stops it\n",
        static_cast<long>(server), pidFile.c_str(), static_cast<long>(server));
    std::fflush(stdout);
    std::exit(0);
  }
  if (!closed) {
    ::kill(server, SIGKILL);
    std::fprintf(stderr, "exsim: the server did not report within %lld s; stopped it\n",
                 static_cast<long long>(kReadyWithin.count()));
  } else if (text.empty()) {
    std::fprintf(stderr, "exsim: the server ended before it listened\n");
  }
  int status = 0;
  while (::waitpid(server, &status, 0) < 0 && errno == EINTR) {
  }
  std::exit(WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1);
}

}  // namespace

qex::Status detach(const std::string& pidFile) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return qex::fail(std::string("cannot make a pipe: ") + std::strerror(errno));
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return qex::fail(std::string("cannot start the server process: ") + std::strerror(e));
  }
  if (pid > 0) {
    ::close(fds[1]);
    awaitServer(pid, fds[0], pidFile);
  }
  // The server: out of the shell's job control and terminal, so that neither Ctrl-C there
  // nor closing the terminal stops it, and holding nothing of the script's output open.
  ::close(fds[0]);
  ::setsid();
  const int devNull = ::open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    ::dup2(devNull, STDIN_FILENO);
    ::dup2(devNull, STDOUT_FILENO);
    if (devNull > STDERR_FILENO) ::close(devNull);
  }
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  return qex::Status::success();
}

void reportReady(int port) {
  std::fprintf(stderr, "%s%d\n", kReady, port);
  std::fflush(stderr);
  const int devNull = ::open("/dev/null", O_WRONLY);
  if (devNull >= 0) {
    ::dup2(devNull, STDERR_FILENO);
    if (devNull != STDERR_FILENO) ::close(devNull);
  }
}

}  // namespace exsim
