// The desktop stand-in: every window is a Unix-domain socket in the desktop folder, and
// SendMessage is a request/reply exchange on a connection to it. The bytes of that exchange
// are standin_wire.h's and the socket calls on one descriptor posix_socket.h's; here are the
// windows, their threads and message queues.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "desktop/desktop.h"
#include "desktop/posix_socket.h"
#include "desktop/standin_wire.h"

namespace desktop {
namespace {

// The socket work on one descriptor (posix_socket.h).
using posix::connectTo;
using posix::fillAddress;
using posix::idleConnectionAlive;
using posix::peerIsSameUser;
using posix::readAll;
using posix::readId;
using posix::waitReadable;
using posix::writeAll;

// Window ids travel on the wire and are cast straight to Handle, so a Handle must hold all 64
// bits.
static_assert(sizeof(Handle) == 8, "window ids are 64-bit");

// The one error text every failure to reach a window gives, whatever the cause: unknown handle,
// failed connect, id mismatch, or a broken exchange.
const char* const kInvalidHandle = "invalid window handle";
const char* const kCreateFailed = "CreateWindowEx failed";

// ---------------------------------------------------------------- ids and the folder lock

uint64_t randomId() {
  // Threads share one generator, so draws are serialised; the seed mixes random_device with the
  // pid so processes started together differ.
  static std::mutex mu;
  static std::mt19937_64 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), static_cast<unsigned>(::getpid())};
    return std::mt19937_64(seq);
  }());
  std::lock_guard lock(mu);
  uint64_t id = 0;
  while (id == 0) id = gen();
  return id;
}

// Serialises "is the path taken? bind it" and "is it still mine? unlink it" between
// processes sharing the desktop folder.
class FolderLock {
 public:
  // The lock file lives in the desktop folder itself; the exclusive flock is retried when a signal
  // interrupts it.
  explicit FolderLock(const std::string& folder) {
    fd_ = ::open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  // Closing the descriptor releases the flock, so the lock lasts exactly as long as this object.
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------- windows and queues

struct Window;

// One accepted connection; its reader thread owns the descriptor and closes it.
struct Conn {
  explicit Conn(int f) : fd(f) {}
  int fd;
  std::mutex mu;
  bool busy = false;     // a message of this connection is being handled
  bool closing = false;  // the window is gone: end after the pending reply
  // Set together with the close, under mu, so teardown never shuts down a descriptor number that
  // may already belong to something else.
  bool closed = false;
};

// A one-shot meeting point between a connection's reader thread and the thread that handles its
// message.
struct Reply {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool dropped = false;  // no reply: the connection is closed instead
  int64_t value = 0;

  // drop=true makes wait() give nothing, and the reader then closes the connection instead of
  // writing a reply.
  void finish(int64_t v, bool drop) {
    std::lock_guard lock(mu);
    done = true;
    dropped = drop;
    value = v;
    cv.notify_all();
  }
  std::optional<int64_t> wait() {
    std::unique_lock lock(mu);
    // The predicate covers spurious wakeups and a finish that came before the wait.
    cv.wait(lock, [&] { return done; });
    if (dropped) return std::nullopt;
    return value;
  }
};

struct Item {
  bool sent = true;  // sent (a reader waits for the reply) or posted (nobody waits)
  std::shared_ptr<Window> win;
  uint32_t msg = 0;
  uint64_t wParam = 0;
  uint64_t dwData = 0;
  // Tells a zero-length payload (a CopyData with cbData 0) apart from no CopyData at all (lParam
  // 0).
  bool hasData = false;
  std::string data;
  // Null for posted items, such as the WM_CLOSE a signal queues.
  std::shared_ptr<Reply> reply;
};

// The message queue of one thread: what its loop (or a send waiting on it) handles.
struct ThreadQueue {
  std::mutex mu;
  std::deque<Item> items;
  // Set by postQuitMessage; runMessageLoop only honours it once items is empty.
  bool quit = false;
  int quitCode = 0;
  // Self-pipe: a byte in wake[0] means the queue may have changed, so loops and waiting senders
  // can poll it.
  int wake[2] = {-1, -1};

  // Non-blocking ends let notify never block and let drainWake stop when the pipe is empty; with
  // no pipe the queue could never be waited on.
  ThreadQueue() {
    if (::pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
      std::perror("desktop: pipe2");
      std::abort();
    }
  }
  ~ThreadQueue() {
    ::close(wake[0]);
    ::close(wake[1]);
  }
  void notify() {
    char b = 1;
    ssize_t r = ::write(wake[1], &b, 1);  // a full pipe already wakes the reader
    (void)r;
  }
  // Empties the pipe so the next poll waits for a fresh notify; the non-blocking read ends the
  // loop at EAGAIN.
  void drainWake() {
    char buf[64];
    while (::read(wake[0], buf, sizeof buf) > 0) {
    }
  }
  bool push(Item it);
};

struct Window {
  uint64_t id = 0;
  std::string path;
  WindowProc proc;
  // The queue of the thread that created the window; all its messages run on that thread.
  std::shared_ptr<ThreadQueue> queue;
  int listenFd = -1;
  // The socket file's identity as bound, so teardown removes the file only while it is still this
  // window's.
  dev_t dev = 0;
  ino_t ino = 0;
  // Makes WM_DESTROY go out once, even when destroyWindow is re-entered from the procedure.
  std::atomic<bool> destroying{false};
  // Set first thing by teardown; push refuses new items once it is set.
  std::atomic<bool> destroyed{false};
  // Guards conns; acceptLoop and teardown both check destroyed under it, so a connection is either
  // listed before teardown walks the list or refused.
  std::mutex mu;
  std::vector<std::shared_ptr<Conn>> conns;
};

// destroyed is checked under the queue lock, and teardown sets it before sweeping under the same
// lock, so no item for a destroyed window stays queued: either the sweep removes it or push
// refuses it.
bool ThreadQueue::push(Item it) {
  {
    std::lock_guard lock(mu);
    if (it.win->destroyed) return false;
    items.push_back(std::move(it));
  }
  // Woken outside the lock; false tells serveConnection to close the connection.
  notify();
  return true;
}

// Process-wide: live windows of this process and the paths behind every known handle.
struct Registry {
  std::mutex mu;
  std::unordered_map<uint64_t, std::shared_ptr<Window>> windows;
  // Filled by createWindow and findWindow; teardown removes only the windows entry, so a dead
  // handle keeps its path and later fails at connect or at the id check.
  std::unordered_map<uint64_t, std::string> paths;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: detached threads may outlive main
  return *r;
}

// Empty until threadQueue runs on this thread; readReply and ownThreadWindow read it directly so
// they never create a queue.
std::shared_ptr<ThreadQueue>& queueSlot() {
  thread_local std::shared_ptr<ThreadQueue> q;
  return q;
}

std::shared_ptr<ThreadQueue> threadQueue() {
  auto& q = queueSlot();
  if (!q) q = std::make_shared<ThreadQueue>();
  return q;
}

// Only live windows of this process: teardown erases destroyed ones.
std::shared_ptr<Window> localWindow(uint64_t id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.windows.find(id);
  return it == reg.windows.end() ? nullptr : it->second;
}

std::optional<std::string> pathOf(uint64_t id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.paths.find(id);
  if (it == reg.paths.end()) return std::nullopt;
  return it->second;
}

// A sending thread's connections, one per target handle.
struct SenderCache {
  // Target id to a connected descriptor; thread-local, so one connection carries one exchange at a
  // time.
  std::unordered_map<uint64_t, int> fds;
  ~SenderCache() {
    for (auto& [id, fd] : fds) ::close(fd);
  }
  void drop(uint64_t id) {
    auto it = fds.find(id);
    if (it == fds.end()) return;
    ::close(it->second);
    fds.erase(it);
  }
  // Any earlier descriptor for the id is closed first, so replacing one does not leak it.
  void put(uint64_t id, int fd) {
    drop(id);
    fds[id] = fd;
  }
};

SenderCache& senderCache() {
  thread_local SenderCache cache;
  return cache;
}

intptr_t callProc(Window& w, uint32_t msg, uint64_t wParam, uint64_t dwData, bool hasData,
                  const std::string& data) {
  CopyData cd{static_cast<uintptr_t>(dwData), static_cast<uint32_t>(data.size()),
              data.empty() ? nullptr : data.data()};
  // Only WM_COPYDATA with a payload gets a pointer; WM_CLOSE or a send with data == nullptr gets
  // lParam 0.
  intptr_t lParam = (msg == kWmCopyData && hasData) ? reinterpret_cast<intptr_t>(&cd) : 0;
  return w.proc(static_cast<Handle>(w.id), msg, static_cast<uintptr_t>(wParam), lParam);
}

// Items of a window destroyed after queueing are dropped, and a throwing procedure still releases
// the waiting reader before the exception goes on.
void handleItem(Item& it) {
  if (it.win->destroyed) {
    if (it.reply) it.reply->finish(0, true);
    return;
  }
  try {
    intptr_t r = callProc(*it.win, it.msg, it.wParam, it.dwData, it.hasData, it.data);
    if (it.reply) it.reply->finish(r, false);
  } catch (...) {
    if (it.reply) it.reply->finish(0, true);
    throw;
  }
}

// ---------------------------------------------------------------- serving a window

void closeConn(Window& w, const std::shared_ptr<Conn>& c) {
  {
    // Flag and close happen together under the connection lock that teardown's shutdown also
    // takes.
    std::lock_guard lock(c->mu);
    c->closed = true;
    ::close(c->fd);
  }
  std::lock_guard lock(w.mu);
  std::erase(w.conns, c);
}

// Runs on its own detached thread per connection: header, optional payload, queue on the window's
// thread, wait, write the reply, then the next message. Any failed read or write, a refused
// header, a refused push, a dropped reply or closing ends it in closeConn.
void serveConnection(std::shared_ptr<Window> w, std::shared_ptr<Conn> c) {
  for (;;) {
    std::array<uint8_t, wire::kHeaderSize> h;
    if (!readAll(c->fd, h.data(), h.size())) break;
    auto header = wire::decodeHeader(h);
    if (!header) break;  // more data than a window takes: closed without handling it
    Item it;
    it.win = w;
    it.msg = header->msg;
    it.wParam = header->wParam;
    it.dwData = header->dwData;
    it.hasData = header->hasData();
    if (it.hasData) {
      const size_t cb = header->dataSize();
      it.data.resize(cb);
      // A zero-size payload has nothing to read but still counts as present.
      if (cb > 0 && !readAll(c->fd, it.data.data(), cb)) break;
    }
    auto reply = std::make_shared<Reply>();
    it.reply = reply;
    {
      // busy and closing are checked together: teardown shuts down only idle connections, so one
      // whose message is under way gets its reply before it ends.
      std::lock_guard lock(c->mu);
      if (c->closing) break;
      c->busy = true;
    }
    if (!w->queue->push(std::move(it))) break;
    // Blocks this reader until the window's thread handles the item or drops it.
    auto value = reply->wait();
    // Dropped: closing without a reply makes the sender's readReply fail, which it reports as an
    // invalid handle.
    if (!value) break;
    const auto out = wire::encodeReply(*value);
    if (!writeAll(c->fd, out.data(), out.size())) break;
    // teardown skipped this busy connection, so if it marked closing meanwhile, the loop ends here
    // itself.
    std::lock_guard lock(c->mu);
    c->busy = false;
    if (c->closing) break;
  }
  closeConn(*w, c);
}

void acceptLoop(std::shared_ptr<Window> w) {
  // Every accepted connection first receives the window id; openChecked and findWindow read it.
  const auto idBytes = wire::encodeId(w->id);
  for (;;) {
    int fd = ::accept4(w->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // teardown's shutdown of the listening socket makes accept fail, and this ends the loop.
      if (w->destroyed) break;
      // Transient failures are retried; for resource shortages the thread sleeps 50 ms first
      // rather than spinning.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
          errno == ENOBUFS || errno == ENOMEM) {
        if (errno != EINTR && errno != ECONNABORTED) ::usleep(50 * 1000);
        continue;
      }
      break;
    }
    // Connections from another user are closed before they learn the id.
    if (!peerIsSameUser(fd)) {
      ::close(fd);
      continue;
    }
    auto c = std::make_shared<Conn>(fd);
    {
      std::lock_guard lock(w->mu);
      if (w->destroyed) {
        ::close(fd);
        break;
      }
      w->conns.push_back(c);
    }
    // A failed id write closes the connection and the loop moves on.
    if (!writeAll(fd, idBytes.data(), idBytes.size())) {
      closeConn(*w, c);
      continue;
    }
    // The reader thread takes over the descriptor and closes it through closeConn.
    std::thread(serveConnection, w, c).detach();
  }
  ::close(w->listenFd);
}

// Takes the window off the desktop: no new connections, idle ones closed, queued messages
// dropped (their senders see the window gone), the socket file removed while it is ours.
void teardown(const std::shared_ptr<Window>& w) {
  // exchange lets only the first call do the work; later calls return at once.
  if (w->destroyed.exchange(true)) return;
  auto& reg = registry();
  {
    std::lock_guard lock(reg.mu);
    // From here localWindow, ownThreadWindow, isWindow and the signal watcher treat the handle as
    // gone.
    reg.windows.erase(w->id);
  }
  {
    // Dropped items are finished after the queue lock is released, so no Reply lock is taken while
    // it is held.
    std::deque<Item> dropped;
    {
      std::lock_guard lock(w->queue->mu);
      auto& items = w->queue->items;
      for (auto it = items.begin(); it != items.end();) {
        // Items of other windows served by the same thread stay queued.
        if (it->win == w) {
          dropped.push_back(std::move(*it));
          it = items.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& it : dropped)
      if (it.reply) it.reply->finish(0, true);
  }
  {
    // The folder is the path up to its last slash, the same folder createWindow locked.
    std::string folder = w->path.substr(0, w->path.rfind('/'));
    // Serialises this check-and-unlink with other processes' check-and-bind in createWindow.
    FolderLock lock(folder);
    struct stat st;
    // A file with another device or inode at this path is not this window's socket and is left
    // alone.
    if (::lstat(w->path.c_str(), &st) == 0 && st.st_dev == w->dev && st.st_ino == w->ino)
      ::unlink(w->path.c_str());
  }
  ::shutdown(w->listenFd, SHUT_RDWR);  // wakes the accept loop, which closes it
  // Busy connections get closing and end after their reply; idle ones are shut down so their
  // reader's read fails; closed ones are skipped.
  std::lock_guard lock(w->mu);
  for (auto& c : w->conns) {
    std::lock_guard cl(c->mu);
    c->closing = true;
    if (!c->busy && !c->closed) ::shutdown(c->fd, SHUT_RDWR);
  }
}

// ---------------------------------------------------------------- sending

// Waits for a reply on fd; meanwhile this thread keeps handling messages sent to its own
// windows, so two windows may send to each other while handling.
bool readReply(int fd, std::array<uint8_t, wire::kReplySize>& out) {
  // A thread with no queue has no windows to serve and just blocks on the read.
  auto q = queueSlot();
  if (q) {
    for (;;) {
      pollfd pfds[2] = {{fd, POLLIN, 0}, {q->wake[0], POLLIN, 0}};
      int r = ::poll(pfds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // Any event on the connection, data or hang-up, ends the wait; readAll then reads the reply
      // or fails.
      if (pfds[0].revents) break;
      q->drainWake();
      for (;;) {
        std::optional<Item> it;
        {
          std::lock_guard lock(q->mu);
          // Only sent items are handled here, taken from anywhere in the queue; posted ones, like
          // a signal's WM_CLOSE, wait for the message loop.
          for (auto i = q->items.begin(); i != q->items.end(); ++i) {
            if (i->sent) {
              it = std::move(*i);
              q->items.erase(i);
              break;
            }
          }
        }
        if (!it) break;
        // The procedure may send again, which re-enters readReply; that nesting lets two windows
        // send to each other without deadlock.
        handleItem(*it);
      }
    }
  }
  return readAll(fd, out.data(), out.size());
}

// Opens a connection and checks that the same window still answers there.
int openChecked(const std::string& path, uint64_t id) {
  int fd = connectTo(path);
  if (fd < 0) return -1;
  if (readId(fd) != id) {
    ::close(fd);
    return -1;
  }
  return fd;
}

qex::Result<intptr_t> transact(uint64_t id, uint32_t msg, uint64_t wParam, uint64_t dwData,
                               const void* data, uint32_t size) {
  // A handle this process never created or found has no path and is refused at once.
  auto path = pathOf(id);
  if (!path) return qex::fail(kInvalidHandle);
  auto& cache = senderCache();
  // Null data sends the kNoData size, which the receiver reads as no CopyData; non-null data with
  // size 0 sends a payload of 0 bytes.
  const auto header = wire::encodeHeader({msg, wParam, dwData, data ? size : wire::kNoData});

  // Only a reused cached connection that fails on write gets a second try, and that try opens a
  // fresh one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = -1;
    bool reused = false;
    auto found = cache.fds.find(id);
    if (found != cache.fds.end()) {
      if (idleConnectionAlive(found->second)) {
        fd = found->second;
        reused = true;
      } else {
        cache.drop(id);
      }
    }
    if (fd < 0) {
      fd = openChecked(*path, id);
      if (fd < 0) return qex::fail(kInvalidHandle);
      cache.put(id, fd);
    }
    // The payload goes out only when there is one; a size of 0 writes the header alone.
    bool written = writeAll(fd, header.data(), header.size()) &&
                   (!data || size == 0 || writeAll(fd, data, size));
    if (!written) {
      cache.drop(id);
      if (reused) continue;  // nothing was handled: try once on a fresh connection
      return qex::fail(kInvalidHandle);
    }
    std::array<uint8_t, wire::kReplySize> out;
    // The window may have handled the message by now, so there is no retry; the connection is
    // dropped from the cache.
    if (!readReply(fd, out)) {
      cache.drop(id);
      return qex::fail(kInvalidHandle);
    }
    return static_cast<intptr_t>(wire::decodeReply(out));
  }
  return qex::fail(kInvalidHandle);
}

// ---------------------------------------------------------------- signals

std::atomic<int> gSignalCount{0};
// The handler only writes this pipe; the watcher thread does the registry work, which needs locks
// a signal handler cannot take.
int gSignalPipe[2] = {-1, -1};

// The first SIGINT or SIGTERM asks this process's windows to close; any later one, of either kind,
// restores the default action and re-raises it so the process ends. errno is saved because write
// may change it under interrupted code.
extern "C" void onCloseSignal(int sig) {
  int saved = errno;
  if (gSignalCount.fetch_add(1) >= 1) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // delivered once this handler returns
  } else {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t r = ::write(gSignalPipe[1], &b, 1);
    (void)r;
  }
  errno = saved;
}

// On a detached thread: each byte is a signal number; live windows are gathered under the registry
// lock, then WM_CLOSE is posted to each outside it.
void signalWatcher() {
  for (;;) {
    unsigned char b;
    ssize_t r = ::read(gSignalPipe[0], &b, 1);
    if (r < 0 && errno == EINTR) continue;
    // End of file or a read error ends the thread.
    if (r <= 0) return;
    std::vector<std::shared_ptr<Window>> wins;
    {
      auto& reg = registry();
      std::lock_guard lock(reg.mu);
      for (auto& [id, w] : reg.windows) wins.push_back(w);
    }
    if (wins.empty()) {
      // Nothing to close: the ordinary ending of the signal.
      ::signal(b, SIG_DFL);
      ::raise(b);
      continue;
    }
    for (auto& w : wins) {
      Item it;
      // Posted, with no reply: only runMessageLoop handles it, and defWindowProc answers WM_CLOSE
      // by destroying the window.
      it.sent = false;
      it.win = w;
      it.msg = kWmClose;
      w->queue->push(std::move(it));
    }
  }
}

// Runs once per process; if the pipe cannot be made the signals keep their default handling. The
// watcher starts before the handlers exist, so every byte written has a reader.
void installSignalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
    std::thread(signalWatcher).detach();
    for (int sig : {SIGINT, SIGTERM}) {
      struct sigaction old {};
      ::sigaction(sig, nullptr, &old);
      if (old.sa_handler == SIG_IGN) continue;  // started with the signal ignored: keep it
      struct sigaction sa {};
      sa.sa_handler = onCloseSignal;
      sigemptyset(&sa.sa_mask);
      // SA_RESTART lets system calls interrupted on other threads resume instead of failing with
      // EINTR.
      sa.sa_flags = SA_RESTART;
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

// ---------------------------------------------------------------- the desktop

class PosixDesktop final : public Desktop {
 public:
  // Windows created through this desktop and still alive are torn down directly, without
  // WM_DESTROY; weak pointers keep this object from holding windows alive.
  ~PosixDesktop() override {
    std::vector<std::shared_ptr<Window>> wins;
    {
      std::lock_guard lock(mu_);
      for (auto& weak : windows_)
        if (auto w = weak.lock()) wins.push_back(w);
    }
    for (auto& w : wins) teardown(w);
  }

  // Refuses an empty name, an empty procedure or a name already registered on this desktop object.
  qex::Status registerClass(const std::string& className, WindowProc proc) override {
    std::lock_guard lock(mu_);
    if (className.empty() || !proc || classes_.count(className))
      return qex::fail("RegisterClassEx failed");
    classes_.emplace(className, std::move(proc));
    return {};
  }

  qex::Result<Handle> createWindow(const std::string& className, const std::string& title, int,
                                   int) override {
    WindowProc proc;
    {
      std::lock_guard lock(mu_);
      auto it = classes_.find(className);
      if (it == classes_.end()) return qex::fail(kCreateFailed);
      // The procedure is copied so the class lock is not held during the folder and socket work.
      proc = it->second;
    }
    auto folder = desktopFolder();
    if (!folder) return qex::fail(std::string(kCreateFailed) + ": " + folder.error());
    std::string path = *folder + "/" + windowFileName(title);
    sockaddr_un addr;
    if (!fillAddress(path, addr))
      return qex::fail(std::string(kCreateFailed) + ": window path too long: " + path);

    auto w = std::make_shared<Window>();
    w->path = path;
    w->proc = std::move(proc);
    // The window belongs to the creating thread's queue, made here if the thread had none.
    w->queue = threadQueue();
    {
      // Check, stale-file removal and bind happen as one step across processes, against other
      // creators and against teardown's unlink.
      FolderLock lock(*folder);
      struct stat st;
      if (::lstat(path.c_str(), &st) == 0) {
        int fd = connectTo(path);
        if (fd >= 0) {
          ::close(fd);  // a live window holds this title
          return qex::fail(kCreateFailed);
        }
        // Refused or missing means no listener behind the file; any other errno, such as EACCES,
        // is reported with its reason.
        if (errno != ECONNREFUSED && errno != ENOENT)
          return qex::fail(std::string(kCreateFailed) + ": " + path + ": " + std::strerror(errno));
        ::unlink(path.c_str());  // stale: its window is gone
      }
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return qex::fail(std::string(kCreateFailed) + ": " + std::strerror(errno));
      // The lstat after bind records the identity teardown checks before unlinking.
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(fd, SOMAXCONN) != 0 || ::lstat(path.c_str(), &st) != 0) {
        std::string err = std::strerror(errno);
        ::close(fd);
        return qex::fail(std::string(kCreateFailed) + ": " + path + ": " + err);
      }
      w->listenFd = fd;
      w->dev = st.st_dev;
      w->ino = st.st_ino;
    }
    {
      auto& reg = registry();
      std::lock_guard lock(reg.mu);
      // Repeats until the random id collides with no live window of this process.
      do {
        w->id = randomId();
      } while (reg.windows.count(w->id));
      reg.windows[w->id] = w;
      reg.paths[w->id] = path;
    }
    {
      std::lock_guard lock(mu_);
      // Drops entries whose windows no longer exist anywhere, so the list does not grow with
      // destroyed windows.
      std::erase_if(windows_, [](auto& weak) { return weak.expired(); });
      windows_.push_back(w);
    }
    // The accept thread holds a shared pointer, so the window lives at least until its loop ends.
    std::thread(acceptLoop, w).detach();
    return static_cast<Handle>(w->id);
  }

  void showWindow(Handle) override {}

  // Items run in arrival order, posted ones included; the quit code is returned only once the
  // queue is empty, and quit is cleared so a later loop runs again.
  int runMessageLoop() override {
    auto q = threadQueue();
    for (;;) {
      std::optional<Item> it;
      {
        std::lock_guard lock(q->mu);
        if (!q->items.empty()) {
          it = std::move(q->items.front());
          q->items.pop_front();
        } else if (q->quit) {
          q->quit = false;
          return q->quitCode;
        }
      }
      if (it) {
        handleItem(*it);
        continue;
      }
      // A push between the empty check and this wait leaves a byte in the pipe, so the wait
      // returns at once.
      waitReadable(q->wake[0], -1);
      q->drainWake();
    }
  }

  // Only WM_CLOSE has an effect; every message, WM_CLOSE included, gives 0.
  intptr_t defWindowProc(Handle hwnd, uint32_t msg, uintptr_t, intptr_t) override {
    if (msg == kWmClose) destroyWindow(hwnd);
    return 0;
  }

  void postQuitMessage(int exitCode) override {
    // Affects only the calling thread's queue, made here if it had none.
    auto q = threadQueue();
    {
      std::lock_guard lock(q->mu);
      q->quit = true;
      q->quitCode = exitCode;
    }
    q->notify();
  }

  // Only windows of this process; WM_DESTROY is sent directly on the calling thread, and teardown
  // follows even if the procedure throws.
  void destroyWindow(Handle hwnd) override {
    auto w = localWindow(hwnd);
    if (!w || w->destroying.exchange(true)) return;
    try {
      w->proc(hwnd, kWmDestroy, 0, 0);
    } catch (...) {
      teardown(w);
      throw;
    }
    teardown(w);
  }

  // Gives 0 when the folder is unusable, nothing listens at the title's path, or no id arrives.
  Handle findWindow(const std::string& title) override {
    auto folder = desktopFolder();
    if (!folder) return 0;
    std::string path = *folder + "/" + windowFileName(title);
    int fd = connectTo(path);
    if (fd < 0) return 0;
    uint64_t id = readId(fd);
    if (id == 0) {
      ::close(fd);
      return 0;
    }
    {
      auto& reg = registry();
      std::lock_guard lock(reg.mu);
      // Recording the path lets later sends and isWindow reach this handle.
      reg.paths[id] = path;
    }
    senderCache().put(id, fd);  // the usual next step is a send from this thread
    return static_cast<Handle>(id);
  }

  qex::Result<intptr_t> sendCopyData(Handle target, uintptr_t wParam, uintptr_t dwData,
                                     const void* data, uint32_t size) override {
    if (auto w = ownThreadWindow(target)) {
      // The bytes are copied so callProc can build its CopyData; data == nullptr means hasData
      // false and lParam 0.
      std::string bytes = data ? std::string(static_cast<const char*>(data), size) : "";
      return callProc(*w, kWmCopyData, wParam, dwData, data != nullptr, bytes);
    }
    return transact(target, kWmCopyData, wParam, dwData, data, size);
  }

  bool closeWindow(Handle target) override {
    if (auto w = ownThreadWindow(target)) {
      callProc(*w, kWmClose, 0, 0, false, {});
      return true;
    }
    // True when the window answered, whatever its procedure returned.
    return transact(target, kWmClose, 0, 0, nullptr, 0).ok();
  }

  bool isWindow(Handle target) override {
    if (target == 0) return false;
    // Own-process windows are judged by their flag, without any socket traffic.
    if (auto w = localWindow(target)) return !w->destroyed;
    auto path = pathOf(target);
    if (!path) return false;
    // Always a fresh connection: a cached one may be closing just now, but a destroyed
    // window has removed its socket file before it answers anything else.
    int fd = openChecked(*path, target);
    if (fd < 0) return false;
    // The fresh, checked connection is kept for the next send from this thread.
    senderCache().put(target, fd);
    return true;
  }

 private:
  // A window served by the calling thread is called directly, as Win32 does; going through
  // the socket would wait on this very thread.
  static std::shared_ptr<Window> ownThreadWindow(Handle target) {
    auto w = localWindow(target);
    // A thread that never made a queue has an empty slot, which never equals a window's queue, so
    // its sends go over the socket.
    if (w && !w->destroyed && w->queue == queueSlot()) return w;
    return nullptr;
  }

  // Guards classes_ and windows_.
  std::mutex mu_;
  std::map<std::string, WindowProc> classes_;
  std::vector<std::weak_ptr<Window>> windows_;
};

}  // namespace

// Like qex::percentEncode but without '~' kept plain: "My App" gives "My%20App.win", and "a/b"
// gives "a%2Fb.win", so a title cannot add a folder level.
std::string windowFileName(std::string_view title) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : title) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '_' || c == '-';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out + ".win";
}

// Choice order: a non-empty QEX_DESKTOP, then a non-empty XDG_RUNTIME_DIR plus "/qex-desktop",
// then /tmp with the real uid.
qex::Result<std::string> desktopFolder() {
  std::string dir;
  const char* env = std::getenv("QEX_DESKTOP");
  if (env && *env) {
    dir = env;
  } else if ((env = std::getenv("XDG_RUNTIME_DIR")) && *env) {
    dir = std::string(env) + "/qex-desktop";
  } else {
    dir = "/tmp/qex-desktop-" + std::to_string(::getuid());
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // An existing folder is accepted here and judged by the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return qex::fail("cannot create the desktop folder " + dir + ": " + std::strerror(errno));
  struct stat st;
  // stat follows a symbolic link, so the checks apply to the folder it leads to.
  if (::stat(dir.c_str(), &st) != 0)
    return qex::fail("cannot use the desktop folder " + dir + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return qex::fail("the desktop folder " + dir + " is not a folder");
  // Ownership is compared with the effective uid.
  if (st.st_uid != ::geteuid())
    return qex::fail("the desktop folder " + dir + " belongs to another user; refusing it");
  // Any group or other bit refuses it: mode 0750 gives 0750 & 077 = 050, so it fails with "(mode
  // 0750)".
  if (st.st_mode & 077) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return qex::fail("the desktop folder " + dir + " is open to group or others (mode " + mode +
                     "); it must be 0700");
  }
  return dir;
}

// Every call gets a new desktop object, but the signal handlers are installed only once per
// process.
std::unique_ptr<Desktop> openDesktop() {
  installSignalHandlers();
  return std::make_unique<PosixDesktop>();
}

}  // namespace desktop
