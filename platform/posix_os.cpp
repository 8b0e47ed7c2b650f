#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/abort_hooks.h"
#include "platform/lock_hooks.h"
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
  constexpr uintptr_t kKeep = 4 * 1024;
  const uintptr_t low = (reinterpret_cast<uintptr_t>(base) + page - 1) & ~(page - 1);
  const uintptr_t high = (reinterpret_cast<uintptr_t>(&here) - kKeep) & ~(page - 1);
  if (high > low) madvise(reinterpret_cast<void*>(low), high - low, MADV_DONTNEED);
#endif
}

void useUtf8Console() {}

namespace {

// Where a chain of symbolic links starting at path ends (path itself when it is none); the
// end need not exist. A loop or an unreadable link fails with errno's reason.
Result<std::string> linkTarget(const std::string& start) {
  std::string path = start;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
      return fail("cannot follow the link " + start + ": " +
                  std::strerror(n < 0 ? errno : ENAMETOOLONG));
    }
    const std::string target(buf.data(), static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    // A relative target is relative to the folder that holds the link.
    path = target.front() == '/' || slash == std::string::npos ? target
                                                               : path.substr(0, slash + 1) + target;
  }
  return fail("cannot follow the link " + start + ": " + std::strerror(ELOOP));
}

bool writeAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Result<bool> writeNewFile(std::string_view utf8Path, std::string_view bytes) {
  const std::string path(utf8Path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return fail("cannot write " + path + ": " + std::strerror(errno));
  }
  if (!writeAll(fd, bytes) || ::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ::fsync(fd) != 0 ||
      ::close(fd) != 0) {
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return fail("cannot write " + path + ": " + std::strerror(error));
  }
  return true;
}

bool consoleClosesWithProcess() {
  return false;
}

Status writeFileReplacing(std::string_view utf8Path, std::string_view bytes) {
  auto target = linkTarget(std::string(utf8Path));
  if (!target) return fail(target.error());
  const std::string& path = *target;
  const auto failed = [&](int error) {
    return fail("cannot write " + path + ": " + std::strerror(error));
  };
  std::vector<char> temp(path.begin(), path.end());
  const std::string suffix = ".tmp-XXXXXX";
  temp.insert(temp.end(), suffix.begin(), suffix.end());
  temp.push_back('\0');
  // mkstemp makes the file with mode 0600: owner only from its first byte.
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return failed(errno);
  const auto abandon = [&](int error) {
    ::close(fd);
    ::unlink(temp.data());
    return failed(error);
  };
  if (!writeAll(fd, bytes)) return abandon(errno);
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.data());
    return failed(error);
  }
  if (::rename(temp.data(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.data());
    return failed(error);
  }
  return {};
}

Status makeOwnerOnlyFile(std::string_view utf8Path, bool truncate) {
  const std::string path(utf8Path);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0),
                        S_IRUSR | S_IWUSR);
  if (fd < 0) return fail("cannot write " + path + ": " + std::strerror(errno));
  // The mode given to open only counts for a file it makes: one that was there is narrowed.
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    const int error = errno;
    ::close(fd);
    return fail("cannot make " + path + " readable by its owner only: " + std::strerror(error));
  }
  ::close(fd);
  return {};
}

std::string_view textLineEnd() {
  return "\n";
}

std::string_view textEditorName() {
  return "a text editor";
}

std::string_view saveAsUtf8Steps() {
  return "open it in a text editor and save it with the encoding UTF-8";
}

bool hidesFileExtensions() {
  return false;
}

namespace detail {

Result<intptr_t> openLockFile(std::string_view utf8Path) {
  const std::string path(utf8Path);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
  const int error = errno;
  // A lock file made read-only (copied from a read-only place) still locks: nothing is
  // written to it.
  if (fd < 0 && error == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + path + ": " + std::strerror(error));
  return static_cast<intptr_t>(fd);
}

Result<bool> tryLockFile(intptr_t handle, std::string_view utf8Path) {
  while (::flock(static_cast<int>(handle), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return fail("cannot lock " + std::string(utf8Path) + ": " + std::strerror(errno));
  }
  return true;
}

void closeLockFile(intptr_t handle) {
  ::close(static_cast<int>(handle));
}

}  // namespace detail

namespace detail {

int openAppending(std::string_view utf8Path) {
  const std::string path(utf8Path);
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
}

void writeRaw(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
}

namespace {

void (*abortHandler)(long) = nullptr;  // set once, before the first abort can come

// The default action again and the signal raised again: a signal sent from outside ends the
// process as abort() would, instead of returning to where it interrupted.
void endByAbortSignal() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
  // The signal is blocked while its handler runs: unblocked, the raised one ends the process
  // here and now.
  sigset_t abortOnly;
  sigemptyset(&abortOnly);
  sigaddset(&abortOnly, SIGABRT);
  pthread_sigmask(SIG_UNBLOCK, &abortOnly, nullptr);
  ::raise(SIGABRT);
}

extern "C" void onAbortSignal(int, siginfo_t* info, void*) {
  // kill() and sigqueue() from another process name it; abort() and raise() name this one.
  const bool sent = info != nullptr && (info->si_code == SI_USER || info->si_code == SI_QUEUE);
  const long sender = sent && info->si_pid != ::getpid() ? static_cast<long>(info->si_pid) : 0;
  if (abortHandler != nullptr) abortHandler(sender);
  endByAbortSignal();
}

}  // namespace

void catchAbort(void (*handler)(long)) {
  abortHandler = handler;
  struct sigaction action {};
  action.sa_sigaction = &onAbortSignal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGABRT, &action, nullptr);
}

}  // namespace detail

}  // namespace qex::os
