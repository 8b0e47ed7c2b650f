#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/desktop.h"
#include "tests/support/scoped_desktop.h"
#include "tests/support/terminal_standin.h"

using namespace std::chrono_literals;
using desktop::Handle;

namespace {

// Reads lParam as a CopyData pointer and copies exactly cbData bytes, so embedded NULs and a
// trailing NUL are kept. An lParam of 0 or a null lpData gives an empty string. For example,
// "hello" sent through sendText comes back as the 6 bytes "hello\0".
std::string textOf(intptr_t lParam) {
  if (lParam == 0) return {};
  auto* cd = reinterpret_cast<const desktop::CopyData*>(lParam);
  if (!cd->lpData) return {};
  return std::string(static_cast<const char*>(cd->lpData), cd->cbData);
}

// What a window procedure saw of one message.
struct Seen {
  uint32_t msg;
  uintptr_t wParam;
  // True only for WM_COPYDATA with a nonzero lParam, so tests can tell lParam 0 apart from a
  // CopyData that holds no bytes.
  bool hasCopyData;
  uintptr_t dwData;
  std::string bytes;
  // The thread the procedure ran on. Tests compare it with loopThread() to check that every
  // dispatch happens on the window's own loop thread.
  std::thread::id thread;
};

// A window on its own thread running its message loop; WM_COPYDATA goes to the handler.
class WindowThread {
 public:
  using Handler = std::function<intptr_t(desktop::Desktop&, const Seen&)>;

  // The constructor blocks on ready.get() until the thread has either created the window or
  // failed, so hwnd() is final once construction returns. A failed creation reports handle 0, and
  // that thread then ends without running a loop.
  explicit WindowThread(std::string title, Handler handler = {})
      : desktop_(desktop::openDesktop()), handler_(std::move(handler)) {
    std::promise<Handle> made;
    auto ready = made.get_future();
    thread_ = std::thread([this, title, &made] {
      // This is set before the promise is fulfilled, so the constructing thread sees the value
      // once ready.get() returns.
      loopThread_ = std::this_thread::get_id();
      EXPECT_TRUE(desktop_->registerClass(
          "testclass",
          [this](Handle h, uint32_t m, uintptr_t w, intptr_t l) { return proc(h, m, w, l); }));
      // On failure no loop runs, so exitCode_ keeps its value of -1.
      auto hwnd = desktop_->createWindow("testclass", title, 400, 300);
      if (!hwnd) {
        made.set_value(0);
        return;
      }
      made.set_value(*hwnd);
      // runMessageLoop returns once proc has handled WM_DESTROY with postQuitMessage(0), so a
      // normal close yields 0 here.
      exitCode_ = desktop_->runMessageLoop();
    });
    hwnd_ = ready.get();
  }
  // The window is closed first so that its loop can end; otherwise join would block forever. This
  // step is skipped when creation failed (handle 0) or when the test has already joined.
  ~WindowThread() {
    if (thread_.joinable()) {
      if (hwnd_ != 0 && !joined_) desktop_->closeWindow(hwnd_);
      thread_.join();
    }
  }

  Handle hwnd() const { return hwnd_; }
  std::thread::id loopThread() const { return loopThread_; }
  desktop::Desktop& desk() { return *desktop_; }
  // Call this only after the window has been made to close, by closeWindow or a signal; otherwise
  // it waits forever. It may be called at most once.
  int join() {
    thread_.join();
    joined_ = true;
    return exitCode_;
  }
  // Returns a copy taken under the lock, because proc appends from the loop thread while the test
  // reads from another thread.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Records every message before dispatching it. WM_COPYDATA goes to the handler, or returns 1
  // when there is none. WM_DESTROY posts quit code 0, which ends the loop. Everything else is
  // passed to defWindowProc.
  intptr_t proc(Handle h, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
    Seen s{msg, wParam, false, 0, {}, std::this_thread::get_id()};
    if (msg == desktop::kWmCopyData && lParam != 0) {
      s.hasCopyData = true;
      s.dwData = reinterpret_cast<const desktop::CopyData*>(lParam)->dwData;
      s.bytes = textOf(lParam);
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    if (msg == desktop::kWmCopyData) return handler_ ? handler_(*desktop_, s) : 1;
    if (msg == desktop::kWmDestroy) {
      desktop_->postQuitMessage(0);
      return 0;
    }
    return desktop_->defWindowProc(h, msg, wParam, lParam);
  }

  // Each window owns its Desktop. The handler receives it, so a procedure can send to other
  // windows from inside its own handling.
  std::unique_ptr<desktop::Desktop> desktop_;
  Handler handler_;
  std::thread thread_;
  std::thread::id loopThread_;
  Handle hwnd_ = 0;
  int exitCode_ = -1;
  bool joined_ = false;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// Sends the text together with its terminating NUL (size + 1), with wParam and dwData set to 0.
// For example, "three" goes out as 6 bytes.
qex::Result<intptr_t> sendText(desktop::Desktop& d, Handle h, const std::string& text) {
  return d.sendCopyData(h, 0, 0, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}

// Writes the n low bytes of v, least significant first. For example, bytesLE(0x0102, 2) gives
// "\x02\x01".
std::string bytesLE(uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

// Builds the 24-byte request header (msg 4 bytes, wParam 8, dwData 8, cbData 4) followed by data.
// cbData is written as given rather than taken from data's length, so tests can declare the
// 0xFFFFFFFF no-data marker or an oversized length with no bytes following.
std::string frame(uint32_t msg, uint64_t wParam, uint64_t dwData, uint32_t cbData,
                  const std::string& data = {}) {
  return bytesLE(msg, 4) + bytesLE(wParam, 8) + bytesLE(dwData, 8) + bytesLE(cbData, 4) + data;
}

// A client that speaks the wire form by hand.
class RawClient {
 public:
  // A connect failure is recorded rather than asserted, so each test checks connected() itself.
  // strncpy leaves the final byte of sun_path as the zero terminator.
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{30, 0};  // a hang fails the test instead of blocking it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a connection the window has closed into an error return instead
  // of a SIGPIPE that would end the test process. The ASSERT returns only from write itself.
  void write(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Exactly n bytes, or fewer when the window closed the connection.
  std::string read(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, out.data() + got, n - got, 0);
      // A return of 0 means the peer closed the connection. A return of -1 includes the 30-second
      // receive timeout. Both end the read with a short result.
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Members are initialised in declaration order, so scoped_ exists before sender_ is opened.
// sender_ is a separate Desktop from every window's own.
class StandinTest : public ::testing::Test {
 protected:
  // The socket file a window with this title listens on.
  std::string pathOf(const std::string& title) const {
    return scoped_.path() + "/" + desktop::windowFileName(title);
  }
  ScopedDesktop scoped_;
  std::unique_ptr<desktop::Desktop> sender_ = desktop::openDesktop();
};

// ------------------------------------------------------------------ the folder and names

TEST(WindowFileName, EscapesEveryByteOutsideTheSafeSet) {
  // Letters, digits, '_', '-' and '.' are kept as they are; every other byte, including each byte
  // of UTF-8 and NUL, becomes '%' plus two uppercase hex digits, and ".win" is appended. For
  // example, "a b/c%" becomes a%20b%2Fc%25.win. An empty title yields just ".win".
  const std::pair<std::string, std::string> cases[] = {
      {"vexil_title", "vexil_title.win"},
      {"Quillmarsh_InfoWindow", "Quillmarsh_InfoWindow.win"},
      {"a-b.c", "a-b.c.win"},
      {"a b/c%", "a%20b%2Fc%25.win"},
      {"行情", "%E8%A1%8C%E6%83%85.win"},
      {std::string("x\0y", 3), "x%00y.win"},
      {"", ".win"},
  };
  for (const auto& [title, name] : cases) EXPECT_EQ(desktop::windowFileName(title), name) << title;
}

// Saves a variable's value at construction and restores it, or unsets it if it was absent, at
// destruction, so the test's setenv calls do not leak into later tests.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DesktopFolder, ChosenFromEnvironmentAndCreatedPrivate) {
  // These guards are declared before base, so they are destroyed after it and restore the
  // environment last.
  EnvGuard g1("QEX_DESKTOP"), g2("XDG_RUNTIME_DIR");
  ScopedDesktop base;
  // QEX_DESKTOP wins when both variables are set. "own" does not exist yet and must be created
  // with mode 0700.
  std::string mine = base.path() + "/own";
  ::setenv("QEX_DESKTOP", mine.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", base.path().c_str(), 1);
  auto f = desktop::desktopFolder();
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(*f, mine);
  struct stat st;
  ASSERT_EQ(::stat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::setenv("QEX_DESKTOP", "", 1);
  f = desktop::desktopFolder();
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(*f, base.path() + "/qex-desktop");

  // The fallback is a fixed path outside the test's reach: what it must do is decided by
  // what is there now (a folder of another user, or open to others, is refused).
  ::unsetenv("QEX_DESKTOP");
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string fallback = "/tmp/qex-desktop-" + std::to_string(::getuid());
  struct stat before {};
  const bool present = ::stat(fallback.c_str(), &before) == 0;
  // The fallback is usable when it is absent, or when it is a directory owned by the effective
  // user with no group or other permission bits.
  const bool usable = !present || (S_ISDIR(before.st_mode) && before.st_uid == ::geteuid() &&
                                   (before.st_mode & 077) == 0);
  f = desktop::desktopFolder();
  if (usable) {
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(*f, fallback);
    ASSERT_EQ(::stat(fallback.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (!present) ::rmdir(fallback.c_str());  // made by this test: not left behind
  } else {
    ASSERT_FALSE(f);
    EXPECT_NE(f.error().find(fallback), std::string::npos) << f.error();
  }
}

TEST(DesktopFolder, RefusesAFolderOthersCanReach) {
  EnvGuard g("QEX_DESKTOP");
  ScopedDesktop scoped;
  // Mode 0750 gives the group access, so createWindow must refuse. Its error names both the folder
  // and the required mode 0700, and no findable window is left behind.
  ASSERT_EQ(::chmod(scoped.path().c_str(), 0750), 0);
  auto d = desktop::openDesktop();
  ASSERT_TRUE(d->registerClass("c", [](Handle, uint32_t, uintptr_t, intptr_t) { return 0; }));
  auto w = d->createWindow("c", "vexil_title", 400, 300);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().find("CreateWindowEx failed"), std::string::npos);
  EXPECT_NE(w.error().find(scoped.path()), std::string::npos) << w.error();
  EXPECT_NE(w.error().find("0700"), std::string::npos) << w.error();
  EXPECT_EQ(d->findWindow("vexil_title"), 0u);

  std::string file = scoped.path() + "/plainfile";
  // Creates an empty regular file. desktopFolder must reject it, because it is not a directory.
  std::fclose(std::fopen(file.c_str(), "w"));
  ::setenv("QEX_DESKTOP", file.c_str(), 1);
  EXPECT_FALSE(desktop::desktopFolder());
}

// ------------------------------------------------------------------ the wire form

TEST_F(StandinTest, RawFramesAreReadAndAnsweredToTheByte) {
  // The handler answers -5 for a CopyData and 0 for lParam 0, so each reply shows which path the
  // frame took.
  WindowThread win(
      "wire", [](desktop::Desktop&, const Seen& s) -> intptr_t { return s.hasCopyData ? -5 : 0; });
  ASSERT_NE(win.hwnd(), 0u);
  RawClient c(pathOf("wire"));
  ASSERT_TRUE(c.connected());
  // Right after the connection is accepted, the window writes its own handle as 8 little-endian
  // bytes.
  EXPECT_EQ(c.read(8), bytesLE(win.hwnd(), 8));

  std::string data("abc\0xyz", 7);
  c.write(frame(74, 0x0102030405060708ull, 0x1122334455667788ull, 7, data));
  // -5 in 64-bit two's complement, little-endian, is FB followed by seven FF bytes.
  EXPECT_EQ(c.read(8), std::string("\xFB\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8));
  // The 0xFFFFFFFF cbData marker means no data bytes follow and the procedure receives lParam 0,
  // so the handler answers 0.
  c.write(frame(74, 1, 2, 0xFFFFFFFFu));  // lParam 0
  EXPECT_EQ(c.read(8), bytesLE(0, 8));
  c.write(frame(74, 0, 0, 0));  // a CopyData with no bytes
  EXPECT_EQ(c.read(8), bytesLE(static_cast<uint64_t>(-5), 8));

  auto seen = win.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].msg, 74u);
  EXPECT_EQ(seen[0].wParam, 0x0102030405060708ull);
  EXPECT_EQ(seen[0].dwData, 0x1122334455667788ull);
  EXPECT_EQ(seen[0].bytes, data);  // bytes after the NUL arrive too
  EXPECT_FALSE(seen[1].hasCopyData);
  EXPECT_TRUE(seen[2].hasCopyData);
  EXPECT_EQ(seen[2].bytes, "");
  // The frames arrive over the socket, yet every procedure call still ran on the window's loop
  // thread.
  for (const auto& s : seen) EXPECT_EQ(s.thread, win.loopThread());

  // Above 64 MiB: the connection is closed and the procedure never sees the message.
  c.write(frame(74, 0, 0, 64u * 1024 * 1024 + 1));
  // An empty read means the window closed the connection before writing any reply byte.
  EXPECT_EQ(c.read(8), "");
  EXPECT_EQ(win.seen().size(), 3u);
  // The window itself lives on.
  EXPECT_EQ(sendText(*sender_, sender_->findWindow("wire"), "still here").value(), -5);
}

// The arguments are handle, wParam, dwData, data and size. The reply 1 is WindowThread's default.
// A null pointer with size 0 reaches the procedure as lParam 0, so hasCopyData is false.
TEST_F(StandinTest, SendCopyDataPutsTheMessageOnTheWire) {
  WindowThread win("vexil_title");
  Handle h = sender_->findWindow("vexil_title");
  ASSERT_EQ(h, win.hwnd());
  std::string text = "CTP#MSG=币安登录成功！";
  auto r = sender_->sendCopyData(h, 9, 3, text.c_str(), static_cast<uint32_t>(text.size() + 1));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 1);
  r = sender_->sendCopyData(h, 0, 0, nullptr, 0);
  ASSERT_TRUE(r);
  auto seen = win.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].bytes, text + '\0');
  // The text is 29 bytes of UTF-8 plus the NUL counted by size + 1, giving 30.
  EXPECT_EQ(seen[0].bytes.size(), 30u);
  EXPECT_EQ(seen[0].wParam, 9u);
  EXPECT_EQ(seen[0].dwData, 3u);
  EXPECT_FALSE(seen[1].hasCopyData);
}

// The title is stored on disk with each of its UTF-8 bytes percent-escaped, and findWindow maps
// the same title back to the same handle.
TEST_F(StandinTest, ChineseTitleIsEscapedOnDisk) {
  WindowThread win("行情窗口");
  ASSERT_NE(win.hwnd(), 0u);
  EXPECT_TRUE(
      std::filesystem::exists(scoped_.path() + "/%E8%A1%8C%E6%83%85%E7%AA%97%E5%8F%A3.win"));
  EXPECT_EQ(sender_->findWindow("行情窗口"), win.hwnd());
}

// ------------------------------------------------------------------ window lifetime

TEST_F(StandinTest, OneWindowPerTitleAndStaleSocketsAreTakenOver) {
  // While "dup" is alive, a second window with that title fails with a bare error, and the first
  // window stays the one that is found.
  WindowThread first("dup");
  ASSERT_NE(first.hwnd(), 0u);
  auto d = desktop::openDesktop();
  ASSERT_TRUE(d->registerClass("c", [](Handle, uint32_t, uintptr_t, intptr_t) { return 0; }));
  auto second = d->createWindow("c", "dup", 400, 300);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "CreateWindowEx failed");
  EXPECT_EQ(sender_->findWindow("dup"), first.hwnd());

  // A socket file left behind by a window that died without cleaning up.
  {
    // bind creates the socket file, but closing without listening leaves a file that nobody
    // accepts connections on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, pathOf("stale").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  // findWindow reports 0 for a file it cannot connect to.
  EXPECT_EQ(sender_->findWindow("stale"), 0u);
  // Unlike the live duplicate, a stale file does not block createWindow; the new window takes over
  // the title.
  WindowThread taker("stale");
  ASSERT_NE(taker.hwnd(), 0u);
  EXPECT_EQ(sender_->findWindow("stale"), taker.hwnd());
}

// After one send and a close, the procedure sees exactly three messages (the copy, WM_CLOSE,
// WM_DESTROY) and the loop exits with 0. Afterwards the socket file is gone, sends fail with
// "invalid window handle", and a second closeWindow returns false.
TEST_F(StandinTest, CloseEndsTheLoopAndTheHandleDies) {
  WindowThread win("closer");
  Handle h = sender_->findWindow("closer");
  ASSERT_NE(h, 0u);
  EXPECT_TRUE(sender_->isWindow(h));
  ASSERT_TRUE(sendText(*sender_, h, "hello"));

  EXPECT_TRUE(sender_->closeWindow(h));
  EXPECT_EQ(win.join(), 0);
  auto seen = win.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].msg, desktop::kWmClose);
  EXPECT_EQ(seen[2].msg, desktop::kWmDestroy);

  EXPECT_FALSE(std::filesystem::exists(pathOf("closer")));
  EXPECT_FALSE(sender_->isWindow(h));
  EXPECT_EQ(sender_->findWindow("closer"), 0u);
  auto r = sendText(*sender_, h, "anyone?");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid window handle");
  EXPECT_FALSE(sender_->closeWindow(h));
}

TEST_F(StandinTest, SignalClosesTheProcessWindows) {
  WindowThread win("signalled");
  ASSERT_NE(win.hwnd(), 0u);
  // A SIGTERM to the whole process must arrive as WM_CLOSE on the window's loop thread. proc then
  // passes WM_CLOSE to defWindowProc, and WM_DESTROY follows.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(win.join(), 0);
  auto seen = win.seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].msg, desktop::kWmClose);
  EXPECT_EQ(seen[0].thread, win.loopThread());
  EXPECT_EQ(seen[1].msg, desktop::kWmDestroy);
}

// A window that ignores WM_CLOSE cannot hold the process: the second signal ends it.
TEST(StandinSignals, SecondSignalEndsTheProcessAtOnce) {
  // The threadsafe death-test style runs the child by re-executing the test binary instead of a
  // plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The first SIGINT is delivered as WM_CLOSE. The procedure ignores it and raises a second
  // SIGINT, which must kill the process by SIGINT. The final _Exit(0) is reached only if the loop
  // returns, and that outcome fails the expectation.
  EXPECT_EXIT(
      {
        ScopedDesktop scoped;
        auto d = desktop::openDesktop();
        (void)d->registerClass("stubborn", [](Handle, uint32_t msg, uintptr_t, intptr_t) {
          if (msg == desktop::kWmClose) ::kill(::getpid(), SIGINT);
          return intptr_t{0};
        });
        (void)d->createWindow("stubborn", "stubborn", 400, 300);
        ::alarm(30);  // a wrong ending shows as SIGALRM, not as a hang
        ::kill(::getpid(), SIGINT);
        d->runMessageLoop();
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

// After openDesktop, with no window open, SIGTERM must still end the process. The 30-second sleep
// leaves time for the signal to land, and reaching _Exit(0) fails the test.
TEST(StandinSignals, WithoutWindowsASignalEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto d = desktop::openDesktop();
        ::kill(::getpid(), SIGTERM);
        for (int i = 0; i < 300; ++i) std::this_thread::sleep_for(100ms);
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// A new window with a reused title receives a different handle. The old handle stays invalid even
// though the first send left a cached connection, and nothing sent through it reaches the new
// window.
TEST_F(StandinTest, OldHandleStaysInvalidAfterTheTitleIsRecreated) {
  Handle old;
  {
    WindowThread first("terminal");
    old = sender_->findWindow("terminal");
    ASSERT_TRUE(sendText(*sender_, old, "one"));  // leaves a cached connection behind
    ASSERT_TRUE(sender_->closeWindow(old));
    first.join();
  }
  WindowThread second("terminal");
  ASSERT_NE(second.hwnd(), old);
  auto r = sendText(*sender_, old, "two");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid window handle");
  EXPECT_FALSE(sender_->isWindow(old));
  EXPECT_TRUE(second.seen().empty());

  Handle fresh = sender_->findWindow("terminal");
  EXPECT_EQ(fresh, second.hwnd());
  ASSERT_TRUE(sendText(*sender_, fresh, "three"));
  ASSERT_EQ(second.seen().size(), 1u);
  // "three" plus its NUL is 6 bytes.
  EXPECT_EQ(second.seen()[0].bytes, std::string("three", 6));
}

// ------------------------------------------------------------------ concurrency

TEST_F(StandinTest, ProceduresMaySendWhileHandlingWithoutDeadlock) {
  // outer -> A; A's procedure sends to B; B's procedure sends back to A, whose thread is
  // itself waiting in a send.
  WindowThread b("B", [](desktop::Desktop& d, const Seen& s) -> intptr_t {
    // On "inner", B sends "back" to A, whose loop thread is at that moment blocked inside its own
    // send to B. A answers 3, so B returns 13 and A returns 113. Finishing at all requires that a
    // thread waiting in a send still dispatches sends arriving for its own window.
    if (s.bytes == std::string("inner", 6)) {
      auto r = sendText(d, d.findWindow("A"), "back");
      return r ? *r + 10 : -1;
    }
    return 0;
  });
  WindowThread a("A", [](desktop::Desktop& d, const Seen& s) -> intptr_t {
    if (s.bytes == std::string("ask", 4)) {
      auto r = sendText(d, d.findWindow("B"), "inner");
      return r ? *r + 100 : -1;
    }
    if (s.bytes == std::string("back", 5)) return 3;
    return 0;
  });
  // The outer send runs on another thread so that a deadlock shows up as a wait_for timeout with a
  // message, rather than as a silent hang.
  auto fut = std::async(std::launch::async,
                        [&] { return sendText(*sender_, sender_->findWindow("A"), "ask"); });
  ASSERT_EQ(fut.wait_for(60s), std::future_status::ready) << "deadlock";
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 113);
  for (const auto& s : a.seen()) EXPECT_EQ(s.thread, a.loopThread());
}

// 8 threads each send 150 texts, 1200 in all, to one window. The reply t * 1000 + i lets each
// sender check it got its own answer; for example, "3:42" is answered with 3042.
TEST_F(StandinTest, ManySendingThreadsAreServedOneAtATimeInOrder) {
  constexpr int kThreads = 8, kEach = 150;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::mutex mu;
  std::map<int, int> lastSeq;
  bool outOfOrder = false;
  WindowThread win("busy", [&](desktop::Desktop&, const Seen& s) -> intptr_t {
    // fetch_add returns the previous count, so a nonzero value means another handler call was
    // still running.
    if (inside.fetch_add(1) != 0) overlapped = true;
    int t = 0, i = 0;
    std::sscanf(s.bytes.c_str(), "%d:%d", &t, &i);
    {
      std::lock_guard lock(mu);
      auto it = lastSeq.find(t);
      // The >= test flags both a repeated index and a backwards one within a single thread's
      // sequence.
      if (it != lastSeq.end() && it->second >= i) outOfOrder = true;
      lastSeq[t] = i;
    }
    inside.fetch_sub(1);
    return t * 1000 + i;
  });
  Handle h = sender_->findWindow("busy");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = sendText(*sender_, h, std::to_string(t) + ":" + std::to_string(i));
        if (!r || *r != t * 1000 + i) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(outOfOrder);
  EXPECT_EQ(win.seen().size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& s : win.seen()) ASSERT_EQ(s.thread, win.loopThread());
}

// ------------------------------------------------------------------ the terminal stand-in

TEST_F(StandinTest, TerminalStandinRecordsAndHandsOutBatchesFromInsideItsHandler) {
  // vexil_title must exist before the poll, because the queued batch is sent to it. The second
  // poll finds the queue empty and sends nothing.
  WindowThread vexil("vexil_title");
  TerminalStandin term;
  term.queueOrderBatch("CTP#Order=S,BTCUSDT,1");
  Handle t = sender_->findWindow("Quillmarsh_InfoWindow");
  ASSERT_NE(t, 0u);
  ASSERT_EQ(sendText(*sender_, t, "CTP#getorder").value(), 1);
  // The batch arrived before the poll was answered.
  ASSERT_EQ(vexil.seen().size(), 1u);
  EXPECT_EQ(vexil.seen()[0].bytes, std::string("CTP#Order=S,BTCUSDT,1", 22));
  ASSERT_EQ(sendText(*sender_, t, "CTP#getorder").value(), 1);
  EXPECT_EQ(vexil.seen().size(), 1u);

  std::string unterminated = "SPOTACT";
  ASSERT_TRUE(sender_->sendCopyData(t, 0, 0, unterminated.data(), 7));
  ASSERT_TRUE(sendText(*sender_, t, "CTP#MSG=你好"));
  auto got = term.waitForPrefix("CTP#MSG=", 10s, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "CTP#MSG=你好");
  // Messages are kept in arrival order. The 7 bytes without a NUL are recorded as an empty string.
  EXPECT_EQ(term.messages(),
            (std::vector<std::string>{"CTP#getorder", "CTP#getorder", "", "CTP#MSG=你好"}));

  EXPECT_TRUE(term.sendCommand("PAIRS"));
  // sendCommand sends to vexil_title, and the NUL is included in the 6 bytes vexil receives.
  EXPECT_EQ(vexil.seen().back().bytes, std::string("PAIRS", 6));
  term.close();
  EXPECT_EQ(sender_->findWindow("Quillmarsh_InfoWindow"), 0u);
}

// What the benchmarks time by: each text's arrival, the moment vexil took a polled batch,
// and an observer that sees every text (with keep false, the only one that does).
TEST_F(StandinTest, TerminalStandinStampsArrivalsAndTheTakenBatchAndFeedsItsObserver) {
  using Clock = TerminalStandin::Clock;
  WindowThread vexil("vexil_title");
  {
    // term is destroyed at the end of this scope, before counting is created; one window per title
    // means the title must be free again.
    TerminalStandin term;
    EXPECT_FALSE(term.lastBatchTaken());
    term.queueOrderBatch("CTP#Order=S,BTCUSDT,1");
    Handle t = sender_->findWindow("Quillmarsh_InfoWindow");
    ASSERT_NE(t, 0u);
    const auto beforePoll = Clock::now();
    ASSERT_EQ(sendText(*sender_, t, "CTP#getorder").value(), 1);
    const auto afterPoll = Clock::now();
    ASSERT_TRUE(sendText(*sender_, t, "CTP#MSG=1"));
    const auto afterMsg = Clock::now();

    ASSERT_TRUE(term.lastBatchTaken());
    EXPECT_GE(*term.lastBatchTaken(), beforePoll);
    EXPECT_LE(*term.lastBatchTaken(), afterPoll);
    EXPECT_EQ(term.messageCount(), 2u);
    const auto all = term.received();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].text, "CTP#getorder");
    EXPECT_GE(all[0].at, beforePoll);
    // The poll's arrival stamp is no later than the moment the batch was taken.
    EXPECT_LE(all[0].at, *term.lastBatchTaken());
    EXPECT_EQ(all[1].text, "CTP#MSG=1");
    EXPECT_GE(all[1].at, afterPoll);
    EXPECT_LE(all[1].at, afterMsg);
    // received(1) leaves out the first entry here, returning only the later text.
    const auto later = term.received(1);
    ASSERT_EQ(later.size(), 1u);
    EXPECT_EQ(later[0].text, "CTP#MSG=1");
  }

  std::mutex mu;
  std::vector<std::string> observed;
  // With keep false nothing is stored, so messageCount stays 0, while the observer still sees both
  // texts, the NUL-less one as "".
  TerminalStandin counting(
      [&](std::string_view text, Clock::time_point) {
        std::lock_guard hold(mu);
        observed.emplace_back(text);
      },
      /*keep=*/false);
  Handle t = sender_->findWindow("Quillmarsh_InfoWindow");
  ASSERT_NE(t, 0u);
  EXPECT_EQ(sendText(*sender_, t, "CTPPRICE=F_BTCUSDT,1.5").value(), 1);
  std::string unterminated = "SPOTACT";
  EXPECT_EQ(sender_->sendCopyData(t, 0, 0, unterminated.data(), 7).value(), 1);
  {
    std::lock_guard hold(mu);
    EXPECT_EQ(observed, (std::vector<std::string>{"CTPPRICE=F_BTCUSDT,1.5", ""}));
  }
  EXPECT_EQ(counting.messageCount(), 0u);
}

}  // namespace
