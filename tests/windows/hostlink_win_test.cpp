// Host-link test under Win32: this program plays the QEX terminal (a window titled
// "Quillmarsh_InfoWindow" that records every WM_COPYDATA) and starts itself a second time
// as vexil (see vexil_side.cpp). Cases: wire, refind, closebox. Exit code 0 when all pass.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win_test_util.h"

int runVexilSide();

namespace {

using namespace wintest;

struct Received {
  WPARAM wParam = 0;
  ULONG_PTR dwData = 0;
  DWORD cbData = 0;
  std::string bytes;  // all cbData bytes
};

// The terminal's information window, on a thread of its own.
class Terminal {
 public:
  Terminal() {
    thread_ = std::thread([this] { loop(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return started_; });
  }
  ~Terminal() { close(); }

  HWND hwnd() const { return hwnd_; }

  void close() {
    if (!thread_.joinable()) return;
    PostMessageW(hwnd_, WM_CLOSE, 0, 0);
    thread_.join();
  }

  size_t count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

  // Waits until message number `index` (from 0) has arrived.
  bool waitMessage(size_t index, Received& out, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return got_.size() > index; })) return false;
    out = got_[index];
    return true;
  }

 private:
  static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Terminal*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (msg == WM_NCCREATE) {
      SetWindowLongPtrW(h, GWLP_USERDATA,
                        LONG_PTR(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    } else if (msg == WM_COPYDATA && self) {
      Received r;
      r.wParam = wp;
      if (lp) {
        auto* cds = reinterpret_cast<COPYDATASTRUCT*>(lp);
        r.dwData = cds->dwData;
        r.cbData = cds->cbData;
        if (cds->lpData && cds->cbData)
          r.bytes.assign(static_cast<const char*>(cds->lpData), cds->cbData);
      }
      std::lock_guard lock(self->mu_);
      self->got_.push_back(std::move(r));
      self->cv_.notify_all();
      return 1;
    } else if (msg == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(h, msg, wp, lp);
  }

  void loop() {
    static const bool registered = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"QexTerminalStandIn";
      return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
    hwnd_ = CreateWindowExW(0, L"QexTerminalStandIn", L"Quillmarsh_InfoWindow", WS_OVERLAPPEDWINDOW,
                            CW_USEDEFAULT, CW_USEDEFAULT, 300, 200, nullptr, nullptr,
                            GetModuleHandleW(nullptr), this);
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    cv_.notify_all();
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }

  std::thread thread_;
  HWND hwnd_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::vector<Received> got_;
};

HWND findVexil() {
  HWND h = nullptr;
  waitUntil([&] { return (h = FindWindowW(L"vexil", L"vexil_title")) != nullptr; }, kLong, kPoll);
  return h;
}

// Sends raw bytes as WM_COPYDATA (cbData = bytes.size()); noData sends lParam 0.
LRESULT sendBytes(HWND to, const std::string& bytes, bool noData = false) {
  COPYDATASTRUCT cds{};
  cds.dwData = 0;
  cds.cbData = DWORD(bytes.size());
  cds.lpData = bytes.empty() ? nullptr : const_cast<char*>(bytes.data());
  return SendMessageW(to, WM_COPYDATA, 0, noData ? 0 : reinterpret_cast<LPARAM>(&cds));
}

std::string text(const char* s) {
  return std::string(s) + '\0';
}

// Every message from vexil: wParam 0, dwData 0, cbData = text + NUL, the NUL last.
void checkSentForm(Checker& c, const Received& r, const std::string& expected) {
  c.expect(r.wParam == 0 && r.dwData == 0, "wParam and dwData 0 for \"" + expected + "\"");
  c.expect(r.cbData == expected.size() + 1,
           "cbData " + std::to_string(r.cbData) + " for \"" + expected + "\"");
  c.expect(r.bytes == expected + '\0', "bytes of \"" + expected + "\" with one closing NUL");
}

struct Session {
  Terminal terminal;
  Child vexil;
  size_t next = 0;

  Session() : vexil(selfCommand("vexil")) { vexil.collect(); }

  bool expectNext(Checker& c, const std::string& expected) {
    Received r;
    if (!terminal.waitMessage(next, r, kLong)) {
      c.expect(false, "message \"" + expected + "\" arrived");
      return false;
    }
    ++next;
    checkSentForm(c, r, expected);
    return true;
  }

  bool startUp(Checker& c) {
    if (!c.expect(vexil.started(), "vexil side started")) return false;
    if (!expectNext(c, "CTP#MSG=币安登录成功！")) return false;
    Received first;
    terminal.waitMessage(0, first, kLong);
    c.expect(first.cbData == 30, "the 29-byte Chinese text goes out with cbData 30");
    return expectNext(c, "CTP#getorder");
  }

  bool closeVexil(Checker& c, HWND h) {
    SendMessageW(h, WM_CLOSE, 0, 0);
    auto code = vexil.waitExit(kLong);
    c.expect(code.has_value() && *code == 0, "vexil side ended with 0 after WM_CLOSE");
    return code.has_value();
  }
};

void caseWire(Checker& c) {
  Session s;
  if (!s.startUp(c)) return;
  HWND v = findVexil();
  if (!c.expect(v != nullptr, "found vexil_title of class vexil")) return;

  c.expect(sendBytes(v, text("SPOTPING")) == 1, "a query command returns 1");
  s.expectNext(c, "Q:SPOTPING");

  c.expect(sendBytes(v, "SPOTACT") == 1, "a text without NUL returns 1");
  s.expectNext(c, "Q:");

  // lParam 0 from another process: Wine fails the send itself, so only "nothing queued"
  // is checked here; the window's own answer (0) is checked from inside vexil's process.
  sendBytes(v, "", /*noData=*/true);
  c.expect(sendBytes(v, std::string("PAIRS\0junk", 10)) == 1, "bytes after the NUL: 1");
  // Nothing was queued for lParam 0: the next text handed back is PAIRS.
  s.expectNext(c, "Q:PAIRS");

  sendBytes(v, text("SEND-OWN-NO-DATA"));
  s.expectNext(c, "Q:SEND-OWN-NO-DATA");
  s.expectNext(c, "R:0");
  c.expect(sendBytes(v, text("SPOTPING")) == 1, "still 1 after that");
  s.expectNext(c, "Q:SPOTPING");

  c.expect(sendBytes(v, "") == 1, "cbData 0 returns 1");
  s.expectNext(c, "Q:");

  c.expect(sendBytes(v, text("xxCTP#Order=S,BTCUSDT,1%")) == 1, "an order batch returns 1");
  s.expectNext(c, "O:xxCTP#Order=S,BTCUSDT,1%");

  c.expect(sendBytes(v, text("CTP#MSG=币安登录成功！")) == 1, "UTF-8 text returns 1");
  s.expectNext(c, "Q:CTP#MSG=币安登录成功！");

  s.closeVexil(c, v);
}

void caseRefind(Checker& c) {
  Session s;
  if (!s.startUp(c)) return;
  HWND v = findVexil();
  if (!c.expect(v != nullptr, "found vexil_title")) return;
  sendBytes(v, text("A1"));
  s.expectNext(c, "Q:A1");

  s.terminal.close();
  c.expect(FindWindowW(nullptr, L"Quillmarsh_InfoWindow") == nullptr, "terminal window gone");
  c.expect(s.vexil.output().find("未找到窗口句柄") == std::string::npos,
           "no lost window logged while the terminal was up");
  sendBytes(v, text("A2"));
  c.expect(waitUntil([&] { return s.vexil.output().find("未找到窗口句柄") != std::string::npos; },
                     kLong, kPoll),
           "a send without the terminal's window logs 未找到窗口句柄");

  Terminal reopened;
  sendBytes(v, text("A3"));
  Received r;
  if (c.expect(reopened.waitMessage(0, r, kLong), "the reopened window gets the next text")) {
    checkSentForm(c, r, "Q:A3");
  }
  s.closeVexil(c, v);
}

void caseCloseBox(Checker& c) {
  Session s;
  if (!s.startUp(c)) return;
  HWND v = findVexil();
  if (!c.expect(v != nullptr, "found vexil_title")) return;
  if (!s.closeVexil(c, v)) return;
  c.expect(waitUntil([&] { return s.vexil.output().find("loop ended") != std::string::npos; },
                     kLong, kPoll),
           "Run returned");
  c.expect(FindWindowW(L"vexil", L"vexil_title") == nullptr, "vexil_title is gone");
  c.expect(!IsWindow(v), "the old handle names no window");
  c.expect(sendBytes(v, text("SPOTPING")) == 0, "a later message finds no window");
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "vexil") return runVexilSide();
  Checker c;
  if (mode == "wire") {
    caseWire(c);
  } else if (mode == "refind") {
    caseRefind(c);
  } else if (mode == "closebox") {
    caseCloseBox(c);
  } else {
    std::fprintf(stderr, "usage: hostlink_win_test wire|refind|closebox\n");
    return 2;
  }
  return c.finish(mode);
}
