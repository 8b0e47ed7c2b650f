// Market stream figures: throughput of one price stream into a terminal window beside the
// bare window round-trip rate, added latency with 100 streams at 100 events a second, and
// resident memory per open stream. Run: stream_bench [throughput|latency|memory|all]
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/hostlink/log.h"
#include "bridge/hostlink/state.h"
#include "bridge/hostlink/terminal_link.h"
#include "bridge/streams/price_streams.h"
#include "bridge/streams/stream_connection.h"
#include "desktop/desktop.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/scoped_desktop.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The terminal's information window: answers every message at once, counts them, and for
// price texts whose price is a send time (steady-clock ns) records the delay.
class TerminalWindow {
 public:
  TerminalWindow() : desk_(desktop::openDesktop()) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&] {
      (void)desk_->registerClass(
          "BenchTerminal",
          [this](desktop::Handle h, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
            if (msg == desktop::kWmCopyData && l != 0) {
              auto* cd = reinterpret_cast<const desktop::CopyData*>(l);
              onText(static_cast<const char*>(cd->lpData), cd->cbData);
              return 1;
            }
            if (msg == desktop::kWmDestroy) {
              desk_->postQuitMessage(0);
              return 0;
            }
            return desk_->defWindowProc(h, msg, w, l);
          });
      auto hwnd = desk_->createWindow("BenchTerminal", qex::kTerminalWindowTitle, 400, 300);
      hwnd_ = hwnd.ok() ? *hwnd : 0;
      {
        std::lock_guard<std::mutex> hold(m);
        ready = true;
      }
      cv.notify_all();
      if (hwnd_ != 0) desk_->runMessageLoop();
    });
    std::unique_lock<std::mutex> hold(m);
    cv.wait(hold, [&] { return ready; });
    if (hwnd_ == 0) throw std::runtime_error("cannot open the terminal window");
  }
  ~TerminalWindow() {
    desk_->closeWindow(hwnd_);
    thread_.join();
  }

  std::atomic<int64_t> count{0};
  std::atomic<bool> recordDelays{false};

  std::vector<int64_t> takeDelays() {
    std::lock_guard<std::mutex> hold(mu_);
    return std::move(delays_);
  }

 private:
  void onText(const char* data, uint32_t size) {
    const int64_t at = nowNs();
    count.fetch_add(1, std::memory_order_relaxed);
    if (!recordDelays.load(std::memory_order_relaxed)) return;
    std::string_view text(data, size ? size - 1 : 0);
    auto comma = text.find(',');
    if (comma == std::string_view::npos) return;
    const int64_t sent = std::strtoll(text.data() + comma + 1, nullptr, 10);
    std::lock_guard<std::mutex> hold(mu_);
    delays_.push_back(at - sent);
  }

  std::unique_ptr<desktop::Desktop> desk_;
  std::thread thread_;
  desktop::Handle hwnd_ = 0;
  std::mutex mu_;
  std::vector<int64_t> delays_;
};

// A loopback feed: every accepted stream gets an aggregate trade every `gap`, whose price is
// the steady-clock time of sending in ns.
class Feed {
 public:
  explicit Feed(std::chrono::microseconds gap)
      : gap_(gap), acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Feed() {
    net::post(io_, [this] {
      stopped_ = true;
      acceptor_.close();
      for (auto& c : conns_) {
        beast::error_code ignored;
        c->ws.next_layer().close(ignored);
      }
    });
    work_.reset();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::atomic<int> open{0};

 private:
  struct Conn {
    explicit Conn(tcp::socket s, net::io_context& io) : ws(std::move(s)), timer(io) {}
    websocket::stream<tcp::socket> ws;
    net::steady_timer timer;
    std::string out;
    beast::flat_buffer in;
  };

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      auto c = std::make_shared<Conn>(std::move(s), io_);
      websocket::permessage_deflate pmd;
      pmd.server_enable = true;
      c->ws.set_option(pmd);
      c->ws.async_accept([this, c](beast::error_code ec) {
        if (ec) return;
        conns_.push_back(c);
        open.fetch_add(1);
        c->timer.expires_after(gap_);
        tick(c);
        drain(c);
      });
      accept();
    });
  }
  void drain(std::shared_ptr<Conn> c) {
    c->ws.async_read(c->in, [this, c](beast::error_code ec, std::size_t) {
      if (ec) return;
      c->in.consume(c->in.size());
      drain(c);
    });
  }
  void tick(std::shared_ptr<Conn> c) {
    c->timer.async_wait([this, c](beast::error_code ec) {
      if (ec || stopped_) return;
      c->out = R"({"e":"aggTrade","E":1,"s":"BENCH","a":1,"p":")" + std::to_string(nowNs()) +
               R"(","q":"1.0","f":1,"l":1,"T":1,"m":true,"M":true})";
      c->ws.async_write(net::buffer(c->out), [this, c](beast::error_code ec, std::size_t) {
        if (ec) return;
        c->timer.expires_at(c->timer.expiry() + gap_);
        tick(c);
      });
    });
  }

  std::chrono::microseconds gap_;
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_{io_.get_executor()};
  tcp::acceptor acceptor_;
  std::thread thread_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Conn>> conns_;
};

bool waitUntil(const std::function<bool()>& pred, std::chrono::seconds timeout) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

int streamConnections(ExsimProcess& sim, const std::string& path) {
  std::string a = sim.control("POST", "/_sim/stream",
                              R"({"path":")" + path + R"(","action":"ping","data":"n"})");
  auto at = a.find("\"connections\":");
  return at == std::string::npos ? -1 : std::stoi(a.substr(at + 14));
}

void throughput(TerminalWindow& term) {
  const auto window = 5s;
  // The bare transport: one thread sending a price-sized text as fast as it is answered.
  const std::string text =
      "CTPPRICE=S_BENCH,43210.12000000;CM_BENCH,43210.12000000;IM_BENCH,"
      "43210.12000000";
  int64_t before = term.count.load();
  auto start = Clock::now();
  while (Clock::now() - start < window) qex::sendmsg2qexo(text);
  double bare = double(term.count.load() - before) /
                std::chrono::duration<double>(Clock::now() - start).count();

  ExsimProcess sim;
  qex::endpoints.spotStream = sim.streamBase() + "/spot";
  qex::endpoints.caFile = sim.caFile();
  before = term.count.load();
  qex::wsprice("S_BENCH");
  waitUntil([&] { return term.count.load() > before + 1000; }, 30s);
  before = term.count.load();
  start = Clock::now();
  std::this_thread::sleep_for(window);
  double stream = double(term.count.load() - before) /
                  std::chrono::duration<double>(Clock::now() - start).count();
  sim.control("POST", "/_sim/stream", R"({"path":"/spot/ws/bench@aggTrade","action":"close"})");
  waitUntil([] { return qex::streams::runningTasks() == 0; }, 30s);
  std::fprintf(stderr,
               "throughput: bare window round trips %.0f/s, one spot price stream (TLS) %.0f/s, "
               "%.1f%% of bare (target >= 80%%)\n",
               bare, stream, 100.0 * stream / bare);
}

void latency(TerminalWindow& term) {
  const int streams = 100;
  Feed feed(10ms);  // 100 events a second per stream
  const std::string base = "ws://127.0.0.1:" + std::to_string(feed.port()) + "/f";
  qex::endpoints.futuresStream = base;
  std::string list;
  for (int i = 0; i < streams; ++i) list += "F_BENCH;";
  qex::wsprice(list);
  waitUntil([&] { return feed.open.load() == streams; }, 60s);
  std::this_thread::sleep_for(2s);  // settle
  term.takeDelays();
  term.recordDelays = true;
  std::this_thread::sleep_for(10s);
  term.recordDelays = false;
  auto d = term.takeDelays();
  std::sort(d.begin(), d.end());
  auto pct = [&](double p) { return d.empty() ? 0.0 : d[size_t(p * (d.size() - 1))] / 1000.0; };
  std::fprintf(stderr,
               "latency: %zu events from %d streams at 100/s each; send to terminal receipt "
               "p50 %.0f us, p90 %.0f us, p99 %.0f us, max %.0f us (targets p50 < 200 us, "
               "p99 < 2000 us)\n",
               d.size(), streams, pct(0.5), pct(0.9), pct(0.99), pct(1.0));
}

void memory() {
  const int streams = 1000;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  ExsimProcess sim;
  qex::endpoints.futuresStream = sim.streamBase() + "/futures";
  qex::endpoints.caFile = sim.caFile();
  std::this_thread::sleep_for(500ms);
  const long idle = rssKiB();
  std::string list;
  for (int i = 0; i < streams; ++i) list += "F_BTCUSDT;";
  qex::wsprice(list);
  const bool all = waitUntil(
      [&] { return streamConnections(sim, "/futures/ws/btcusdt@aggTrade") == streams; }, 120s);
  std::this_thread::sleep_for(2s);
  const long loaded = rssKiB();
  std::fprintf(stderr,
               "memory: idle process %.1f MiB (target < 30 MiB); %d streams over TLS open: %s, "
               "resident %.1f MiB, %.1f KiB per stream (target < 256 KiB)\n",
               idle / 1024.0, streams, all ? "yes" : "NO", loaded / 1024.0,
               double(loaded - idle) / streams);
  sim.control("POST", "/_sim/stream",
              R"({"path":"/futures/ws/btcusdt@aggTrade","action":"close"})");
  waitUntil([] { return qex::streams::runningTasks() == 0; }, 60s);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "all";
  // The stream lines would drown the figures.
  qex::log::init("/dev/null");
  // Figures go to the error stream; the console lines of the streams are dropped.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  ScopedDesktop desktopFolder;
  auto desk = desktop::openDesktop();
  qex::attachDesktop(desk.get());
  TerminalWindow term;
  if (what == "throughput" || what == "all") throughput(term);
  if (what == "latency" || what == "all") latency(term);
  if (what == "memory" || what == "all") memory();
  qex::attachDesktop(nullptr);
  return 0;
}
