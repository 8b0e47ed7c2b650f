// Market stream figures: throughput of one price stream into a terminal window beside the
// bare window round-trip rate, added latency with 100 streams at 100 events a second,
// resident memory per open stream, and the exchange's scale (1,000 spot and 200 futures
// subscriptions in one command, shared connections against one connection per stream), and
// a terminal slower than the exchange (one busy symbol among 49 quiet ones), 1,200
// subscriptions at an event a second each against as many bare readers, and the same 1,200
// across planned renewals of their connections.
// Run: stream_bench [throughput|latency|memory|budget|scale|busy|shared|all|renewal]
// (renewal, ten minutes of planned connection renewals at 1,200 subscriptions, runs only when
// named)
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/core/log.h"
#include "bridge/core/terminal_port.h"
#include "bridge/streams/price_streams.h"
#include "bridge/streams/stream_connection.h"
#include "bridge/streams/stream_tasks.h"
#include "desktop/desktop.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/scoped_desktop.h"
#include "tests/support/terminal_standin.h"
#include "tests/support/test_certs.h"
#include "tests/support/vexil_process.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using testsupport::waitUntil;

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// What the terminal's window received: every text counted and, while recording, for price
// texts whose price is a send time (steady-clock ns) the delay to their arrival.
class Arrivals {
 public:
  std::atomic<int64_t> count{0};
  std::atomic<bool> recordDelays{false};

  // The terminal's own time per text (the window sleeps it), and while set, for texts that
  // begin with quietPrefix and whose price is a wall-clock time in microseconds, the delay
  // from that time to the moment the window takes the text.
  std::atomic<int64_t> perMessageUs{0};
  std::atomic<bool> recordQuiet{false};
  std::string quietPrefix;  // set before recordQuiet

  // Called on the window's thread for every text.
  void onText(std::string_view text, Clock::time_point arrived) {
    const int64_t at =
        std::chrono::duration_cast<std::chrono::nanoseconds>(arrived.time_since_epoch()).count();
    count.fetch_add(1, std::memory_order_relaxed);
    if (countingNames_.load(std::memory_order_relaxed)) countName(text);
    if (recordQuiet.load(std::memory_order_relaxed)) noteQuiet(text);
    if (const int64_t us = perMessageUs.load(std::memory_order_relaxed); us > 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(us));
    }
    if (tracking_.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> hold(mu_);
      if (text.rfind("CTPPRICE=", 0) == 0) {
        const std::string name(text.substr(9, text.find(',') - 9));
        if (seen_.insert(name).second) {
          lastNew_ = arrived;
          spotSeen_ += name.rfind("S_", 0) == 0;
        }
      } else if (text.rfind("CTP#WS_", 0) == 0) {
        ++errors_;
      }
    }
    if (!recordDelays.load(std::memory_order_relaxed)) return;
    auto comma = text.find(',');
    if (comma == std::string_view::npos) return;
    const int64_t sent = std::strtoll(text.data() + comma + 1, nullptr, 10);
    std::lock_guard<std::mutex> hold(mu_);
    delays_.push_back(at - sent);
  }

  // While tracking: the first arrival of each price subscription ("CTPPRICE=<tag>_<symbol>"),
  // and the stream error messages.
  void track(bool on) {
    std::lock_guard<std::mutex> hold(mu_);
    tracking_.store(on);
    seen_.clear();
    spotSeen_ = 0;
    errors_ = 0;
  }
  size_t distinct() {
    std::lock_guard<std::mutex> hold(mu_);
    return seen_.size();
  }
  size_t distinctSpot() {
    std::lock_guard<std::mutex> hold(mu_);
    return spotSeen_;
  }
  size_t errors() {
    std::lock_guard<std::mutex> hold(mu_);
    return errors_;
  }
  Clock::time_point lastNew() {
    std::lock_guard<std::mutex> hold(mu_);
    return lastNew_;
  }

  std::vector<int64_t> takeDelays() {
    std::lock_guard<std::mutex> hold(mu_);
    return std::move(delays_);
  }
  // The quiet delays (microseconds) and the stream error messages since the last call.
  // While on: the price texts per subscription ("CTPPRICE=<tag>_<symbol>") and the stream
  // error messages, from zero.
  void countNames(bool on) {
    std::lock_guard<std::mutex> hold(mu_);
    if (on) {
      perName_.clear();
      nameErrors_ = 0;
    }
    countingNames_.store(on);
  }
  std::map<std::string, int64_t> perName(size_t& errors) {
    std::lock_guard<std::mutex> hold(mu_);
    errors = nameErrors_;
    return perName_;
  }

  std::vector<int64_t> takeQuietDelays(size_t& errors) {
    std::lock_guard<std::mutex> hold(mu_);
    errors = quietErrors_;
    quietErrors_ = 0;
    return std::move(quietDelays_);
  }

 private:
  void noteQuiet(std::string_view text) {
    const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::lock_guard<std::mutex> hold(mu_);
    if (text.rfind("CTP#WS_", 0) == 0) ++quietErrors_;
    if (text.rfind(quietPrefix, 0) != 0) return;
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return;
    quietDelays_.push_back(now - std::strtoll(text.data() + comma + 1, nullptr, 10));
  }
  std::vector<int64_t> quietDelays_;
  size_t quietErrors_ = 0;
  void countName(std::string_view text) {
    std::lock_guard<std::mutex> hold(mu_);
    if (text.rfind("CTP#WS_", 0) == 0) ++nameErrors_;
    if (text.rfind("CTPPRICE=", 0) != 0) return;
    ++perName_[std::string(text.substr(9, text.find(',') - 9))];
  }
  std::atomic<bool> countingNames_{false};
  std::map<std::string, int64_t> perName_;
  size_t nameErrors_ = 0;

  std::mutex mu_;
  std::vector<int64_t> delays_;
  std::atomic<bool> tracking_{false};
  std::set<std::string> seen_;
  size_t errors_ = 0;
  size_t spotSeen_ = 0;
  Clock::time_point lastNew_{};
};

// A loopback feed over TLS with per-message compression: every accepted stream gets an
// aggregate trade every `gap`, whose price is the steady-clock time of sending in ns.
class Feed {
 public:
  Feed(std::chrono::microseconds gap, const testcerts::SelfSigned& cert)
      : gap_(gap),
        tls_(net::ssl::context::tls_server),
        acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    tls_.use_certificate_chain(net::buffer(cert.certPem));
    tls_.use_private_key(net::buffer(cert.keyPem), net::ssl::context::pem);
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Feed() {
    net::post(io_, [this] {
      stopped_ = true;
      acceptor_.close();
      for (auto& c : conns_) {
        beast::error_code ignored;
        beast::get_lowest_layer(c->ws).close(ignored);
      }
    });
    work_.reset();
    thread_.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::atomic<int> open{0};

 private:
  struct Conn {
    Conn(tcp::socket s, net::ssl::context& tls, net::io_context& io)
        : ws(std::move(s), tls), timer(io) {}
    websocket::stream<beast::ssl_stream<tcp::socket>> ws;
    net::steady_timer timer;
    std::string out;
    beast::flat_buffer in;
  };

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      s.set_option(tcp::no_delay(true));
      auto c = std::make_shared<Conn>(std::move(s), tls_, io_);
      c->ws.next_layer().async_handshake(net::ssl::stream_base::server,
                                         [this, c](beast::error_code ec) {
                                           if (ec) return;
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
  net::ssl::context tls_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Conn>> conns_;
};

int streamConnections(ExsimProcess& sim, const std::string& path) {
  std::string a =
      sim.control("POST", "/_sim/stream", R"({"path":")" + path + R"(","action":"count"})");
  auto at = a.find("\"connections\":");
  return at == std::string::npos ? -1 : std::stoi(a.substr(at + 14));
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The honest floor of one price stream: the same simulator stream over TLS with per-message
// compression, read with Beast directly; each frame's price is cut out with a plain search
// and sent to the same window in the product's message shape, with nothing of our parsing.
class BareReader {
 public:
  // format turns a price into the text the window gets.
  using Format = std::function<void(std::string& text, std::string_view price)>;
  BareReader(qex::Context& bridge, int port, const std::string& caFile, const std::string& path,
             Format format)
      : bridge_(bridge), ctx_(net::ssl::context::tls_client), format_(std::move(format)) {
    ctx_.load_verify_file(caFile);
    ctx_.set_verify_mode(net::ssl::verify_peer);
    ws_ = std::make_unique<websocket::stream<beast::ssl_stream<tcp::socket>>>(io_, ctx_);
    tcp::resolver resolver(io_);
    net::connect(beast::get_lowest_layer(*ws_),
                 resolver.resolve("127.0.0.1", std::to_string(port)));
    beast::get_lowest_layer(*ws_).set_option(tcp::no_delay(true));
    SSL_set_tlsext_host_name(ws_->next_layer().native_handle(), "127.0.0.1");
    ws_->next_layer().handshake(net::ssl::stream_base::client);
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    ws_->set_option(pmd);
    ws_->handshake("127.0.0.1", path);
  }
  // Forwards until stop is set; returns the number of prices sent.
  int64_t run(const std::atomic<bool>& stop) {
    beast::flat_buffer buf;
    std::string text;
    int64_t sent = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      beast::error_code ec;
      ws_->read(buf, ec);
      if (ec) break;
      std::string_view frame(static_cast<const char*>(buf.data().data()), buf.size());
      const size_t at = frame.find("\"p\":\"");
      if (at != std::string_view::npos) {
        const size_t from = at + 5, to = frame.find('"', from);
        const std::string_view price = frame.substr(from, to - from);
        format_(text, price);
        bridge_.sendmsg2qexo(text);
        ++sent;
      }
      buf.consume(buf.size());
    }
    return sent;
  }

 private:
  net::io_context io_;
  qex::Context& bridge_;
  net::ssl::context ctx_;
  Format format_;
  std::unique_ptr<websocket::stream<beast::ssl_stream<tcp::socket>>> ws_;
};

void spotText(std::string& text, std::string_view price) {
  text.assign("CTPPRICE=S_BENCH,").append(price);
  text.append(";CM_BENCH,").append(price).append(";IM_BENCH,").append(price);
}

struct Rate {
  double perSecond = 0;
  double cpuUsPerEvent = 0;  // this whole process: reader, window and sends
};

Rate productRound(qex::Context& ctx, qex::streams::StreamState& state, Arrivals& term,
                  ExsimProcess& sim, std::chrono::seconds window) {
  int64_t before = term.count.load();
  qex::wsprice(ctx, state, "S_BENCH");
  waitUntil([&] { return term.count.load() > before + 1000; }, 30s);
  before = term.count.load();
  const double cpu0 = cpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(window);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t events = term.count.load() - before;
  const double cpu = cpuSeconds() - cpu0;
  sim.control("POST", "/_sim/stream", R"({"path":"/spot/ws/bench@aggTrade","action":"close"})");
  waitUntil([&] { return qex::streams::runningTasks(state) == 0; }, 30s);
  return {events / secs, events ? cpu / events * 1e6 : 0};
}

Rate bareRound(qex::Context& ctx, Arrivals& term, ExsimProcess& sim, std::chrono::seconds window) {
  BareReader reader(ctx, sim.port(), sim.caFile(), "/spot/ws/bench@aggTrade", spotText);
  std::atomic<bool> stop{false};
  std::thread t([&] { reader.run(stop); });
  const int64_t warm = term.count.load();
  waitUntil([&] { return term.count.load() > warm + 1000; }, 30s);
  const int64_t before = term.count.load();
  const double cpu0 = cpuSeconds();
  const auto start = Clock::now();
  std::this_thread::sleep_for(window);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const int64_t events = term.count.load() - before;
  const double cpu = cpuSeconds() - cpu0;
  stop = true;
  sim.control("POST", "/_sim/stream", R"({"path":"/spot/ws/bench@aggTrade","action":"close"})");
  t.join();
  return {events / secs, events ? cpu / events * 1e6 : 0};
}

void throughput(qex::Context& ctx, qex::streams::StreamState& state, Arrivals& term) {
  const auto window = 4s;
  const int rounds = 5;
  ExsimProcess sim;
  ctx.endpoints.spotStream = sim.streamBase() + "/spot";
  ctx.endpoints.caFile = sim.caFile();
  std::vector<double> ratios, productRates, bareRates, productCpu, bareCpu;
  for (int r = 0; r < rounds; ++r) {
    const Rate p = productRound(ctx, state, term, sim, window);
    const Rate b = bareRound(ctx, term, sim, window);
    productRates.push_back(p.perSecond);
    bareRates.push_back(b.perSecond);
    productCpu.push_back(p.cpuUsPerEvent);
    bareCpu.push_back(b.cpuUsPerEvent);
    ratios.push_back(b.perSecond > 0 ? p.perSecond / b.perSecond : 0);
  }
  auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::fprintf(stderr,
               "throughput: %d alternating rounds of %lld s, varying prices, TLS + "
               "compression; medians: product %.0f/s at %.1f us CPU per event, bare reader "
               "%.0f/s at %.1f us CPU per event; product / bare %.0f%% (rounds %.0f%%..%.0f%%; "
               "target >= 80%%)\n",
               rounds, static_cast<long long>(window.count()), med(productRates), med(productCpu),
               med(bareRates), med(bareCpu), 100 * med(ratios),
               100 * *std::min_element(ratios.begin(), ratios.end()),
               100 * *std::max_element(ratios.begin(), ratios.end()));
}

struct Delays {
  size_t count = 0;
  double p50 = 0, p90 = 0, p99 = 0, max = 0;  // microseconds
};

Delays record(Arrivals& term, std::chrono::seconds settle, std::chrono::seconds window) {
  std::this_thread::sleep_for(settle);
  term.takeDelays();
  term.recordDelays = true;
  std::this_thread::sleep_for(window);
  term.recordDelays = false;
  auto d = term.takeDelays();
  std::sort(d.begin(), d.end());
  auto pct = [&](double p) { return d.empty() ? 0.0 : d[size_t(p * (d.size() - 1))] / 1000.0; };
  return {d.size(), pct(0.5), pct(0.9), pct(0.99), pct(1.0)};
}

// 100 futures price streams over TLS with compression, an event every 10 ms each; beside
// them in the same run, 100 bare readers of the same feed forwarding the price as it stands.
void latency(qex::Context& ctx, qex::streams::StreamState& state, Arrivals& term) {
  const int streams = 100;
  const std::string dir = testsupport::makeTempDir("stream-bench");
  const testcerts::SelfSigned cert = testcerts::makeSelfSigned();
  const std::string caFile = testcerts::writeCertFile(cert, dir, "feed-ca.pem");
  Delays product, bare;
  {
    Feed feed(10ms, cert);
    ctx.endpoints.futuresStream = "wss://127.0.0.1:" + std::to_string(feed.port()) + "/f";
    ctx.endpoints.caFile = caFile;
    std::string list;
    for (int i = 0; i < streams; ++i) list += "F_BENCH;";
    qex::wsprice(ctx, state, list);
    waitUntil([&] { return feed.open.load() == streams; }, 60s);
    product = record(term, 2s, 10s);
  }  // the feed ends: the streams close
  waitUntil([&] { return qex::streams::runningTasks(state) == 0; }, 60s);
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<BareReader>> readers;
  std::vector<std::thread> threads;
  {
    Feed feed(10ms, cert);
    for (int i = 0; i < streams; ++i) {
      readers.push_back(
          std::make_unique<BareReader>(ctx, feed.port(), caFile, "/f/ws/bench@aggTrade",
                                       [](std::string& text, std::string_view price) {
                                         text.assign("CTPPRICE=F_BENCH,").append(price);
                                       }));
      threads.emplace_back([&, r = readers.back().get()] { r->run(stop); });
    }
    bare = record(term, 2s, 10s);
    stop = true;
  }  // the feed ends: the readers' reads fail
  for (auto& t : threads) t.join();
  std::fprintf(stderr,
               "latency (TLS + compression): %d streams at 100 events/s each, send to terminal "
               "receipt in us, p50 / p90 / p99 / max: product %.0f / %.0f / %.0f / %.0f "
               "(%zu events); bare readers %.0f / %.0f / %.0f / %.0f (%zu events); targets p50 "
               "< 200 us, p99 < 2000 us\n",
               streams, product.p50, product.p90, product.p99, product.max, product.count, bare.p50,
               bare.p90, bare.p99, bare.max, bare.count);
}

// What the connection budget costs a burst: N + k futures price streams over TLS under a
// budget of N attempts per window W, from the command to the last stream open, against the
// same burst with room for all. The last attempt goes through floor((N + k - 1) / N) windows
// after the first, so the burst takes that many windows plus one opening.
void budget(qex::Context& ctx, qex::streams::StreamState& state) {
  constexpr int kBudget = 10, kBeyond = 15;
  constexpr auto kWindow = 2s;
  const std::string dir = testsupport::makeTempDir("stream-bench-budget");
  const testcerts::SelfSigned cert = testcerts::makeSelfSigned();
  const std::string caFile = testcerts::writeCertFile(cert, dir, "feed-ca.pem");
  std::string list;
  for (int i = 0; i < kBudget + kBeyond; ++i) list += "F_BENCH;";
  const auto burst = [&](int attempts) {
    state.connectBudget(qex::Family::Futures).configure(attempts, kWindow);
    Feed feed(1s, cert);
    ctx.endpoints.futuresStream = "wss://127.0.0.1:" + std::to_string(feed.port()) + "/f";
    ctx.endpoints.caFile = caFile;
    const auto start = Clock::now();
    qex::wsprice(ctx, state, list);
    waitUntil([&] { return feed.open.load() == kBudget + kBeyond; }, 60s);
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  const double unbudgeted = burst(1000);
  waitUntil([&] { return qex::streams::runningTasks(state) == 0; }, 60s);
  const double budgeted = burst(kBudget);
  waitUntil([&] { return qex::streams::runningTasks(state) == 0; }, 60s);
  state.connectBudget(qex::Family::Futures).configure(qex::ConnectBudget::kDefaultAttempts);
  const double windows = (kBudget + kBeyond - 1) / kBudget;
  std::fprintf(stderr,
               "budget: %d + %d streams over TLS, budget %d per %lld s: all open after %.1f ms; "
               "formula %.0f windows + one burst = %.1f ms; the same burst without a budget "
               "%.1f ms\n",
               kBudget, kBeyond, kBudget, static_cast<long long>(kWindow.count()), budgeted,
               windows,
               windows * std::chrono::duration<double, std::milli>(kWindow).count() + unbudgeted,
               unbudgeted);
}

long processRssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// vexil's window once it is there (it opens after the last start-up line); 0 after a minute.
desktop::Handle vexilWindow(desktop::Desktop& desk) {
  desktop::Handle target = 0;
  waitUntil(
      [&] {
        target = desk.findWindow("vexil_title");
        return target != 0;
      },
      60s);
  return target;
}

// vexil's own process: resident size idle, then with 1000 futures price streams over TLS
// open while the simulator sends each of them an event a second.
void memory(Arrivals& term) {
  const int streams = 1000;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;  // vexil inherits it
  setrlimit(RLIMIT_NOFILE, &lim);
  ExsimOptions opts;
  opts.streamRate = 1;
  ExsimProcess sim(opts);
  // All at once: the default budget would hold all but 250 back for five minutes.
  std::ofstream(sim.dir() + "/config.ini", std::ios::app)
      << "\n[streams]\nconnect_budget=" << streams << "\nper_connection=1\n";
  testsupport::VexilProcess vexil(sim.dir());
  auto desk = desktop::openDesktop();
  const desktop::Handle target = vexilWindow(*desk);
  std::this_thread::sleep_for(3s);  // start-up done, scheduler idling
  const long idle = processRssKiB(vexil.pid());
  std::string command = "WSPRICE,";
  for (int i = 0; i < streams; ++i) command += "F_BTCUSDT;";
  (void)desk->sendCopyData(target, 0, 0, command.c_str(),
                           static_cast<uint32_t>(command.size() + 1));
  const bool all = waitUntil(
      [&] { return streamConnections(sim, "/futures/market/ws/btcusdt@aggTrade") == streams; },
      180s);
  std::this_thread::sleep_for(3s);
  const int64_t before = term.count.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(5s);
  const double rate =
      (term.count.load() - before) / std::chrono::duration<double>(Clock::now() - start).count();
  const long loaded = processRssKiB(vexil.pid());
  std::fprintf(stderr,
               "memory: vexil's process idle %.1f MiB (target < 30 MiB); %d streams over TLS "
               "open: %s, events at the window %.0f/s, resident %.1f MiB, %.1f KiB per stream "
               "(target < 256 KiB)\n",
               idle / 1024.0, streams, all ? "yes" : "NO", rate, loaded / 1024.0,
               double(loaded - idle) / streams);
}

// The kernel's figures of a process: CPU time used, resident size, threads.
struct ProcessFigures {
  double cpuSeconds = 0;
  long rssKiB = -1;
  int threads = -1;
};

ProcessFigures processFigures(pid_t pid) {
  ProcessFigures out;
  out.rssKiB = processRssKiB(pid);
  {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("Threads:", 0) == 0) out.threads = std::stoi(line.substr(8));
    }
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis: utime and stime are the 12th and 13th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 1; i <= 13 && rest >> field; ++i) {
    if (i == 12) utime = std::stoll(field);
    if (i == 13) stime = std::stoll(field);
  }
  out.cpuSeconds = double(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return out;
}

// One vexil process against the simulator (every stream one event a second): 1,000 spot and
// 200 futures price subscriptions in one "WSPRICE", then (when asked) every spot connection
// ended at once and the 1,000 subscribed again in one command.
void scaleRun(Arrivals& term, const std::string& label, const std::string& config,
              const std::vector<std::string>& simArgs, bool reconnect) {
  constexpr int kSpot = 1000, kFutures = 200;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;  // vexil inherits it
  setrlimit(RLIMIT_NOFILE, &lim);
  ExsimOptions opts;
  opts.streamRate = 1;
  opts.extraArgs = simArgs;
  opts.extraArgs.push_back("--feed-any-symbol");
  ExsimProcess sim(opts);
  std::ofstream(sim.dir() + "/config.ini", std::ios::app) << "\n" << config << "\n";
  testsupport::VexilProcess vexil(sim.dir());
  auto desk = desktop::openDesktop();
  const desktop::Handle target = vexilWindow(*desk);
  std::this_thread::sleep_for(3s);  // start-up done, scheduler idling
  const ProcessFigures idle = processFigures(vexil.pid());
  const auto send = [&](const std::string& command) {
    (void)desk->sendCopyData(target, 0, 0, command.c_str(),
                             static_cast<uint32_t>(command.size() + 1));
  };
  std::string spot, all = "WSPRICE,";
  for (int i = 0; i < kSpot; ++i) spot += "S_Q" + std::to_string(i) + "USDT;";
  for (int i = 0; i < kFutures; ++i) all += "F_R" + std::to_string(i) + "USDT;";
  all += spot;

  term.track(true);
  auto start = Clock::now();
  send(all);
  const bool allLive =
      waitUntil([&] { return term.distinct() == size_t(kSpot + kFutures); }, 600s, 10ms);
  const double firstAll = std::chrono::duration<double>(term.lastNew() - start).count();
  std::this_thread::sleep_for(5s);
  const ProcessFigures loaded = processFigures(vexil.pid());
  const int64_t events0 = term.count.load();
  const auto window0 = Clock::now();
  std::this_thread::sleep_for(10s);
  const ProcessFigures after = processFigures(vexil.pid());
  const int64_t events = term.count.load() - events0;
  const double seconds = std::chrono::duration<double>(Clock::now() - window0).count();
  std::fprintf(stderr,
               "scale %s: %d spot + %d futures price subscriptions in one WSPRICE: every first "
               "price %s after %.2f s; resident %.1f MiB idle, %.1f MiB loaded (%.1f KiB per "
               "subscription); threads %d idle, %d loaded; %.0f events/s at the window, "
               "vexil's CPU %.1f us per event; stream errors %zu\n",
               label.c_str(), kSpot, kFutures, allLive ? "arrived" : "DID NOT ALL ARRIVE", firstAll,
               idle.rssKiB / 1024.0, loaded.rssKiB / 1024.0,
               double(loaded.rssKiB - idle.rssKiB) / (kSpot + kFutures), idle.threads,
               loaded.threads, events / seconds,
               (after.cpuSeconds - loaded.cpuSeconds) * 1e6 / std::max<int64_t>(events, 1),
               term.errors());
  if (!reconnect) {
    term.track(false);
    return;
  }
  term.track(true);
  sim.control("POST", "/_sim/stream", R"({"market":"spot","action":"close"})");
  const bool reported = waitUntil([&] { return term.errors() == size_t(kSpot); }, 120s, 10ms);
  size_t spotSeen = 0;
  start = Clock::now();
  send("WSPRICE," + spot);
  const bool again = waitUntil(
      [&] {
        spotSeen = term.distinctSpot();
        return spotSeen == size_t(kSpot);
      },
      600s, 10ms);
  const double back = std::chrono::duration<double>(Clock::now() - start).count();
  std::this_thread::sleep_for(2s);
  std::fprintf(stderr,
               "scale %s: every spot connection ended at once: %s error messages; subscribed "
               "again in one command: %zu of %d live again after %.2f s%s; stream errors since: "
               "%zu (refused attempts or closed connections would add to them)\n",
               label.c_str(), reported ? "all 1000" : "NOT ALL", spotSeen, kSpot, back,
               again ? "" : " (NOT ALL)", term.errors() - size_t(kSpot));
  term.track(false);
}

void scale(Arrivals& term) {
  // One connection per stream, with room for all at once (beyond the exchange's 300 attempts).
  scaleRun(term, "one connection per stream", "[streams]\nper_connection=1\nconnect_budget=2000",
           {}, false);
  // The defaults, against the exchange's own 300 attempts per 5 minutes.
  scaleRun(term, "shared (defaults)", "", {"--stream-budget", "300/300"}, true);
}

// The busy-symbol case: the real vexil at its default settings against the simulator, 50
// spot symbols on one connection, one traded 300 times a second, 49 once every 5 s each
// (spread over the 5 s), a terminal that takes 8 ms per message, for 75 s (past vexil's 60 s
// keep-alive check). Each quiet price is the time the simulator sent it; its delay runs to the
// moment the terminal takes it. Also: whether any connection ended, and the pongs.
void busy(Arrivals& term) {
  constexpr int kQuiet = 49, kBusyRate = 300;
  constexpr auto kRun = 75s, kQuietGap = 5s;
  constexpr auto kTerminalTime = 8ms;
  ExsimProcess sim;
  testsupport::VexilProcess vexil(sim.dir());
  auto desk = desktop::openDesktop();
  const desktop::Handle target = vexilWindow(*desk);
  std::this_thread::sleep_for(3s);  // start-up done, scheduler idling
  std::string command = "WSPRICE,S_BUSYUSDT";
  for (int i = 0; i < kQuiet; ++i) command += ";S_Q" + std::to_string(i) + "USDT";
  (void)desk->sendCopyData(target, 0, 0, command.c_str(),
                           static_cast<uint32_t>(command.size() + 1));
  const auto control = [&](const std::string& body) {
    return sim.control("POST", "/_sim/stream", body);
  };
  const auto number = [](const std::string& answer, const std::string& key) {
    const auto at = answer.find("\"" + key + "\":");
    return at == std::string::npos ? -1L : std::stol(answer.substr(at + key.size() + 3));
  };
  const auto spotCount = [&] { return control(R"({"market":"spot","action":"count"})"); };
  const bool open =
      waitUntil([&] { return number(spotCount(), "streams") == kQuiet + 1; }, 60s, 50ms);
  const long connections = number(spotCount(), "connections");
  const long pongs0 = number(spotCount(), "pongs");

  term.quietPrefix = "CTPPRICE=S_Q";
  size_t ignored = 0;
  term.takeQuietDelays(ignored);
  term.perMessageUs = std::chrono::duration_cast<std::chrono::microseconds>(kTerminalTime).count();
  term.recordQuiet = true;
  const auto start = Clock::now();
  control(R"({"path":"/spot/ws/busyusdt@aggTrade","action":"flood","rate":)" +
          std::to_string(kBusyRate) + R"(,"count":)" + std::to_string(kBusyRate * kRun.count()) +
          "}");
  const std::string quietTrade =
      R"({"e":"aggTrade","E":1,"s":"Q","a":{n},"p":"{t}","q":"1","f":1,"l":1,"T":1,"m":true,"M":true})";
  for (int i = 0; i < kQuiet; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(kQuietGap) * i / kQuiet);
    control(R"({"path":"/spot/ws/q)" + std::to_string(i) +
            R"(usdt@aggTrade","action":"flood","rate":0.2,"count":)" +
            std::to_string((kRun - kQuietGap) / kQuietGap) + R"(,"data":)" + jsonText(quietTrade) +
            "}");
  }
  std::this_thread::sleep_until(start + kRun);
  term.recordQuiet = false;
  term.perMessageUs = 0;
  size_t errors = 0;
  auto d = term.takeQuietDelays(errors);
  const std::string after = spotCount();
  std::sort(d.begin(), d.end());
  auto pct = [&](double p) { return d.empty() ? 0.0 : d[size_t(p * (d.size() - 1))] / 1000.0; };
  const std::string log = testsupport::readFile(sim.dir() + "/debug.log");
  size_t replacedLines = 0;
  for (size_t at = log.find("prices replaced by newer ones"); at != std::string::npos;
       at = log.find("prices replaced by newer ones", at + 1)) {
    ++replacedLines;
  }
  std::fprintf(stderr,
               "busy: %s; 1 spot symbol at %d/s and %d at one per %lld s on %ld connection(s), "
               "terminal %lld ms a message, %lld s: quiet prices, simulator to terminal, in ms, "
               "p50 / p90 / p99 / max: %.1f / %.1f / %.1f / %.1f (%zu prices; targets p50 <= 10, "
               "p99 <= 30, max <= 100); connections now %ld; stream errors %zu; pongs %ld; log "
               "lines on replaced prices %zu, on the keep-alive %s\n",
               open ? "all 50 open" : "NOT ALL OPEN", kBusyRate, kQuiet,
               static_cast<long long>(kQuietGap.count()), connections,
               static_cast<long long>(kTerminalTime.count()), static_cast<long long>(kRun.count()),
               pct(0.5), pct(0.9), pct(0.99), pct(1.0), d.size(), number(after, "connections"),
               errors, number(after, "pongs") - pongs0, replacedLines,
               log.find("keep-alive") == std::string::npos ? "none" : "SOME");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Percentiles {
  size_t count = 0;
  double p50 = 0, p99 = 0, max = 0;  // ms
};

Percentiles percentiles(std::vector<int64_t> us) {
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) { return us.empty() ? 0.0 : us[size_t(p * (us.size() - 1))] / 1000.0; };
  return {us.size(), pct(0.5), pct(0.99), pct(1.0)};
}

// One side of a shared run: from the moment every stream has its feed, settle, then the
// delays and this process's CPU per text at the window over the window.
struct Side {
  Percentiles delays;
  double cpuUsPerEvent = 0;
};

Side measureSide(Arrivals& term) {
  std::this_thread::sleep_for(3s);
  size_t errors = 0;
  term.takeQuietDelays(errors);
  const int64_t before = term.count.load();
  const double cpu0 = cpuSeconds();
  std::this_thread::sleep_for(10s);
  const double cpu = cpuSeconds() - cpu0;
  const int64_t events = term.count.load() - before;
  return {percentiles(term.takeQuietDelays(errors)),
          events ? cpu * 1e6 / static_cast<double>(events) : 0};
}

// 1,200 spot price subscriptions, the simulator sending each an event a second (spread over
// the second), each price the time it was sent: first the streams at the default form (200
// to a connection) in this process, then 1,200 bare TLS readers of the same feed, one
// connection and one thread each, forwarding every price to the same window. The delay runs
// from the simulator's send to the window's receipt; CPU is this whole process's (reading,
// the window, the sends) per text at the window.
void shared(qex::Context& ctx, qex::streams::StreamState& state, Arrivals& term) {
  constexpr int kSubs = 1200, kRuns = 3;
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  const std::string trade =
      R"({"e":"aggTrade","E":1,"s":"Q","a":{n},"p":"{t}","q":"1","f":1,"l":1,"T":1,"m":true,"M":true})";
  const std::string flood = R"({"market":"spot","action":"flood","rate":1,"count":100000,"data":)" +
                            jsonText(trade) + "}";
  const std::string count = R"({"market":"spot","action":"count"})";
  const auto streamsOpen = [](const std::string& answer) {
    const auto at = answer.find("\"streams\":");
    return at == std::string::npos ? -1 : std::stoi(answer.substr(at + 10));
  };
  term.quietPrefix = "CTPPRICE=S_Q";
  state.perConnection = qex::kPerConnectionDefault;
  std::vector<double> p99s, bareP99s, p50s, bareP50s, cpus, bareCpus;
  for (int run = 0; run < kRuns; ++run) {
    ExsimProcess sim;
    ctx.endpoints.spotStream = sim.streamBase() + "/spot";
    ctx.endpoints.caFile = sim.caFile();
    std::string list;
    for (int i = 0; i < kSubs; ++i) list += "S_Q" + std::to_string(i) + "USDT;";
    qex::wsprice(ctx, state, list);
    waitUntil([&] { return streamsOpen(sim.control("POST", "/_sim/stream", count)) == kSubs; },
              120s, 50ms);
    sim.control("POST", "/_sim/stream", flood);
    term.recordQuiet = true;
    const Side product = measureSide(term);
    term.recordQuiet = false;
    sim.control("POST", "/_sim/stream", R"({"market":"spot","action":"close"})");
    waitUntil([&] { return qex::streams::runningTasks(state) == 0; }, 60s);

    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<BareReader>> readers;
    std::vector<std::thread> threads;
    for (int i = 0; i < kSubs; ++i) {
      const std::string symbol = "Q" + std::to_string(i) + "USDT";
      readers.push_back(std::make_unique<BareReader>(
          ctx, sim.port(), sim.caFile(), "/spot/ws/q" + std::to_string(i) + "usdt@aggTrade",
          [symbol](std::string& text, std::string_view price) {
            text.assign("CTPPRICE=S_").append(symbol).append(",").append(price);
            text.append(";CM_").append(symbol).append(",").append(price);
            text.append(";IM_").append(symbol).append(",").append(price);
          }));
      threads.emplace_back([&, r = readers.back().get()] { r->run(stop); });
    }
    sim.control("POST", "/_sim/stream", flood);
    term.recordQuiet = true;
    const Side bare = measureSide(term);
    term.recordQuiet = false;
    stop = true;
    sim.control("POST", "/_sim/stream", R"({"market":"spot","action":"close"})");
    for (auto& t : threads) t.join();

    std::fprintf(stderr,
                 "shared run %d: %d spot subscriptions at 1 event/s, simulator to window in ms, "
                 "p50 / p99 / max: streams (default form) %.2f / %.2f / %.2f (%zu), %.1f us "
                 "CPU per event; bare readers %.2f / %.2f / %.2f (%zu), %.1f us CPU per event\n",
                 run + 1, kSubs, product.delays.p50, product.delays.p99, product.delays.max,
                 product.delays.count, product.cpuUsPerEvent, bare.delays.p50, bare.delays.p99,
                 bare.delays.max, bare.delays.count, bare.cpuUsPerEvent);
    p50s.push_back(product.delays.p50);
    p99s.push_back(product.delays.p99);
    cpus.push_back(product.cpuUsPerEvent);
    bareP50s.push_back(bare.delays.p50);
    bareP99s.push_back(bare.delays.p99);
    bareCpus.push_back(bare.cpuUsPerEvent);
  }
  state.perConnection = 1;
  std::fprintf(stderr,
               "shared: medians of %d runs: p50 %.2f ms against %.2f, p99 %.2f ms against %.2f "
               "(target: within 1 ms), CPU per event %.1f us against %.1f = %.2fx (target <= "
               "1.2x)\n",
               kRuns, median(p50s), median(bareP50s), median(p99s), median(bareP99s), median(cpus),
               median(bareCpus), median(cpus) / std::max(median(bareCpus), 1e-9));
}

// How often `needle` stands in `text`.
size_t occurrences(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Planned renewals at scale: the real vexil with [streams] max_connection_age_s=150 and
// 1,200 spot price subscriptions in one command (200 to a connection), the simulator sending
// each stream an event a second for 10 minutes (one market-wide flood, spread over the
// second); the terminal's window answers every text at once. Every connection is renewed in
// turn, several times. Reported: the renewals and failed renewals in vexil's log, its lines
// on replaced (dropped) prices, the stream error messages, and per subscription the prices
// the terminal got against the events the simulator sent of its stream.
void renewal(Arrivals& term) {
  constexpr int kSubs = 1200, kSeconds = 600;
  ExsimProcess sim;
  std::ofstream(sim.dir() + "/config.ini", std::ios::app)
      << "\n[streams]\nmax_connection_age_s=150\n";
  testsupport::VexilProcess vexil(sim.dir());
  auto desk = desktop::openDesktop();
  const desktop::Handle target = vexilWindow(*desk);
  std::this_thread::sleep_for(3s);  // start-up done
  const auto control = [&](const std::string& body) {
    return sim.control("POST", "/_sim/stream", body);
  };
  const auto number = [](const std::string& answer, const std::string& key) {
    const auto at = answer.find("\"" + key + "\":");
    return at == std::string::npos ? -1L : std::stol(answer.substr(at + key.size() + 3));
  };
  const std::string spotCount = R"({"market":"spot","action":"count"})";
  std::string command = "WSPRICE,";
  for (int i = 0; i < kSubs; ++i) command += "S_Q" + std::to_string(i) + "USDT;";
  const std::string loadBefore = loadAverage();
  term.countNames(true);
  (void)desk->sendCopyData(target, 0, 0, command.c_str(),
                           static_cast<uint32_t>(command.size() + 1));
  const bool open =
      waitUntil([&] { return number(control(spotCount), "streams") == kSubs; }, 600s, 100ms);
  const std::string trade =
      R"({"e":"aggTrade","E":1,"s":"Q","a":{n},"p":"{t}","q":"1","f":1,"l":1,"T":1,"m":true,"M":true})";
  const auto start = Clock::now();
  control(R"({"market":"spot","action":"flood","rate":1,"count":)" + std::to_string(kSeconds) +
          R"(,"data":)" + jsonText(trade) + "}");
  long connectionsMax = 0;
  while (Clock::now() < start + std::chrono::seconds(kSeconds + 5)) {
    connectionsMax = std::max(connectionsMax, number(control(spotCount), "connections"));
    std::this_thread::sleep_for(1s);
  }
  // The last events' way to the window.
  std::this_thread::sleep_for(5s);
  const std::string loadAfter = loadAverage();
  const std::string sent = control(R"({"market":"spot","action":"sent"})");
  size_t errors = 0;
  const std::map<std::string, int64_t> got = term.perName(errors);
  term.countNames(false);
  int64_t sentTotal = 0, gotTotal = 0;
  int differing = 0, shortStreams = 0;
  std::string firstDiff;
  for (int i = 0; i < kSubs; ++i) {
    const std::string symbol = "Q" + std::to_string(i) + "USDT";
    const std::string key = "\"spot/q" + std::to_string(i) + "usdt@aggTrade\":";
    const auto at = sent.find(key);
    const long n = at == std::string::npos ? 0 : number(sent.substr(at), "sent");
    const auto g = got.find("S_" + symbol);
    const int64_t received = g == got.end() ? 0 : g->second;
    sentTotal += n;
    gotTotal += received;
    shortStreams += n != kSeconds;
    if (received != n) {
      if (differing++ == 0)
        firstDiff = " (first: S_" + symbol + " sent " + std::to_string(n) + ", got " +
                    std::to_string(received) + ")";
    }
  }
  const std::string log = testsupport::readFile(sim.dir() + "/debug.log");
  std::fprintf(
      stderr,
      "renewal: %d spot price subscriptions %s, 1 event/s each for %d s, "
      "max_connection_age_s=150, terminal answering at once: renewals by age %zu, at the "
      "exchange's notice %zu, failed %zu; connections at most %ld, now %ld; stream error "
      "messages %zu; log lines on replaced prices %zu; simulator sent %lld events (%d streams "
      "short of %d), the terminal got %lld; subscriptions whose count differs from the "
      "simulator's: %d%s; load average before %s, after %s\n",
      kSubs, open ? "open" : "NOT ALL OPEN", kSeconds,
      occurrences(log, "reached its age limit: a new connection takes"),
      occurrences(log, "(serverShutdown): a new connection takes"),
      occurrences(log, "the renewal of a stream connection failed"), connectionsMax,
      number(control(spotCount), "connections"), errors,
      occurrences(log, "prices replaced by newer ones"), static_cast<long long>(sentTotal),
      shortStreams, kSeconds, static_cast<long long>(gotTotal), differing, firstDiff.c_str(),
      loadBefore.c_str(), loadAfter.c_str());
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
  auto ctx = std::make_shared<qex::Context>();
  auto state = std::make_shared<qex::streams::StreamState>();
  state->perConnection = 1;  // these figures are of one connection per stream
  auto port = std::make_shared<qex::WindowTerminalPort>(*desk);
  ctx->terminal = port;
  // The terminal's window answers every text at once and keeps none of them.
  Arrivals term;
  TerminalStandin window(
      [&term](std::string_view text, Clock::time_point at) { term.onText(text, at); },
      /*keep=*/false);
  if (what == "throughput" || what == "all") throughput(*ctx, *state, term);
  if (what == "latency" || what == "all") latency(*ctx, *state, term);
  if (what == "memory" || what == "all") memory(term);
  if (what == "budget" || what == "all") budget(*ctx, *state);
  if (what == "scale" || what == "all") scale(term);
  if (what == "busy" || what == "all") busy(term);
  if (what == "shared" || what == "all") shared(*ctx, *state, term);
  // Ten minutes: only when named.
  if (what == "renewal") renewal(term);
  port->detach();
  return 0;
}
