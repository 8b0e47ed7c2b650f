// Order path over a link with a real round trip: the real vexil places orders through small
// delaying TCP relays (one per market origin) in front of the exchange simulator, and a
// terminal stand-in answers a poll with the batch. Measured from the poll's answer to the
// "CTP#MSG=" result and to the fresh snapshot of each line; the floor in the same run is one
// request round trip on an already open connection through the same relay.
// Usage: order_bench [round-trip-ms] [rounds]   (defaults 50 and 10); figures on stderr.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/scoped_desktop.h"
#include "tests/support/vexil_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A TCP relay that holds every chunk for half the round trip in each direction, in order,
// and passes on each direction's end.
class DelayRelay {
 public:
  DelayRelay(int targetPort, std::chrono::microseconds oneWay)
      : target_(targetPort), oneWay_(oneWay) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 64) != 0) {
      throw std::runtime_error("relay: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~DelayRelay() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_);
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> hold(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      threads = std::move(threads_);
    }
    for (auto& t : threads) t.join();
    for (int fd : fds_) ::close(fd);
  }

  int port() const { return port_; }

 private:
  struct Pipe {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> chunks;  // empty chunk: the end
  };

  void acceptLoop() {
    for (;;) {
      const int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(target_));
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard<std::mutex> hold(mu_);
      fds_.push_back(client);
      fds_.push_back(server);
      direction(client, server);
      direction(server, client);
    }
  }

  // Two threads per direction: one reads and stamps, one writes when the time has come.
  void direction(int from, int to) {
    auto pipe = std::make_shared<Pipe>();
    threads_.emplace_back([this, pipe, from] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        std::lock_guard<std::mutex> hold(pipe->mu);
        pipe->chunks.emplace_back(Clock::now() + oneWay_, n > 0 ? std::string(buf, n) : "");
        pipe->cv.notify_one();
        if (n <= 0) return;
      }
    });
    threads_.emplace_back([pipe, to] {
      for (;;) {
        std::unique_lock<std::mutex> hold(pipe->mu);
        pipe->cv.wait(hold, [&] { return !pipe->chunks.empty(); });
        auto [due, data] = std::move(pipe->chunks.front());
        pipe->chunks.pop_front();
        hold.unlock();
        std::this_thread::sleep_until(due);
        if (data.empty()) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        for (size_t sent = 0; sent < data.size();) {
          const ssize_t n = ::send(to, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += static_cast<size_t>(n);
        }
      }
    });
  }

  int target_;
  std::chrono::microseconds oneWay_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// The terminal's information window: stamps every text on arrival and answers the next
// "CTP#getorder" with the queued batch, sent from inside the handler as the terminal does.
class Terminal {
 public:
  struct Text {
    Clock::time_point at;
    std::string text;
  };

  Terminal() : desk_(desktop::openDesktop()) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    thread_ = std::thread([&] {
      (void)desk_->registerClass(
          "OrderBenchTerminal",
          [this](desktop::Handle h, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
            if (msg == desktop::kWmCopyData && l != 0) {
              auto* cd = reinterpret_cast<const desktop::CopyData*>(l);
              onText(std::string(static_cast<const char*>(cd->lpData),
                                 cd->cbData ? cd->cbData - 1 : 0));
              return 1;
            }
            if (msg == desktop::kWmDestroy) {
              desk_->postQuitMessage(0);
              return 0;
            }
            return desk_->defWindowProc(h, msg, w, l);
          });
      auto hwnd = desk_->createWindow("OrderBenchTerminal", "Quillmarsh_InfoWindow", 400, 300);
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
  ~Terminal() {
    desk_->closeWindow(hwnd_);
    thread_.join();
  }

  // Queues the batch for the next poll; returns the index its texts will start at.
  size_t queue(std::string batch) {
    std::lock_guard<std::mutex> hold(mu_);
    batch_ = std::move(batch);
    sentAt_.reset();
    return texts_.size();
  }

  // Waits until count texts whose start matches have arrived at index from or later.
  std::optional<std::vector<Text>> waitFor(const std::string& prefix, size_t count, size_t from,
                                           std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> hold(mu_);
    std::vector<Text> found;
    const bool ok = cv_.wait_for(hold, timeout, [&] {
      found.clear();
      for (size_t i = from; i < texts_.size(); ++i) {
        if (texts_[i].text.rfind(prefix, 0) == 0) found.push_back(texts_[i]);
      }
      return found.size() >= count;
    });
    if (!ok) return std::nullopt;
    return found;
  }

  // Texts from index from on, without polls and weight reports.
  std::vector<Text> repliesFrom(size_t from) {
    std::lock_guard<std::mutex> hold(mu_);
    std::vector<Text> out;
    for (size_t i = from; i < texts_.size(); ++i) {
      const auto& t = texts_[i].text;
      if (t == "CTP#getorder" || t.rfind("CTP#WEIGHTUSED=", 0) == 0) continue;
      out.push_back(texts_[i]);
    }
    return out;
  }

  std::optional<Clock::time_point> sentAt() {
    std::lock_guard<std::mutex> hold(mu_);
    return sentAt_;
  }

 private:
  void onText(std::string text) {
    const auto at = Clock::now();
    std::string batch;
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (text == "CTP#getorder" && !batch_.empty()) batch = std::move(batch_);
      batch_.clear();
      texts_.push_back({at, std::move(text)});
    }
    cv_.notify_all();
    if (batch.empty()) return;
    if (vexil_ == 0) vexil_ = desk_->findWindow("vexil_title");
    (void)desk_->sendCopyData(vexil_, 0, 0, batch.c_str(), static_cast<uint32_t>(batch.size() + 1));
    // The poll is answered: vexil holds the batch from here on.
    std::lock_guard<std::mutex> hold(mu_);
    sentAt_ = Clock::now();
  }

  std::unique_ptr<desktop::Desktop> desk_;
  std::thread thread_;
  desktop::Handle hwnd_ = 0;
  desktop::Handle vexil_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Text> texts_;
  std::string batch_;
  std::optional<Clock::time_point> sentAt_;
};

size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// Milliseconds of one GET through the relay; fresh: on a new connection (TCP + TLS first).
double requestMs(CURL* h, const std::string& url, const std::string& ca, bool fresh) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  const auto t0 = Clock::now();
  const CURLcode rc = curl_easy_perform(h);
  const double ms = msSince(t0, Clock::now());
  long connects = 0;
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
  if (rc != CURLE_OK || (connects != 0) != fresh) {
    std::fprintf(stderr, "floor request failed or connection not as asked: %s\n",
                 curl_easy_strerror(rc));
  }
  return ms;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double maxOf(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

std::string stat(const std::vector<double>& v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f / %.1f", median(v), maxOf(v));
  return buf;
}

int64_t handshakes(ExsimProcess& sim) {
  const std::string s = sim.control("GET", "/_sim/connections");
  std::smatch m;
  if (!std::regex_search(s, m, std::regex(R"re("handshakes":(\d+))re"))) return -1;
  return std::stoll(m[1]);
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The per-line times of one batch, in ms after the poll's answer: result and snapshot.
struct LineTimes {
  std::vector<double> result, snapshot;
};

std::optional<LineTimes> runBatch(Terminal& term, const std::string& batch, size_t lines) {
  const size_t from = term.queue(batch);
  if (!term.waitFor("CTP#orderfinished=", lines, from, 60s)) return std::nullopt;
  // The snapshot follows the finished notice; wait for the last one.
  for (int i = 0; i < 600; ++i) {
    auto replies = term.repliesFrom(from);
    if (replies.size() >= 3 * lines) break;
    std::this_thread::sleep_for(50ms);
  }
  const auto sent = term.sentAt();
  if (!sent) return std::nullopt;
  const auto replies = term.repliesFrom(from);
  LineTimes out;
  for (size_t i = 0; i + 2 < replies.size() + 0 && out.result.size() < lines; ++i) {
    if (replies[i].text.rfind("CTP#MSG=", 0) != 0) continue;
    out.result.push_back(msSince(*sent, replies[i].at));
    out.snapshot.push_back(msSince(*sent, replies[i + 2].at));
    if (replies[i].text.find("OrderID") == std::string::npos) {
      std::fprintf(stderr, "order failed: %s\n", replies[i].text.c_str());
    }
  }
  if (out.result.size() != lines) return std::nullopt;
  return out;
}

std::string copyFolderWithRelays(const std::string& simDir, int spot, int futures, int delivery) {
  const std::string dir = testsupport::makeTempDir("order-bench");
  for (const auto& f : std::filesystem::directory_iterator(simDir)) {
    if (f.is_regular_file()) {
      std::filesystem::copy_file(f.path(), std::filesystem::path(dir) / f.path().filename());
    }
  }
  std::ifstream in(dir + "/config.ini");
  std::stringstream out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("spot=", 0) == 0) line = "spot=https://127.0.0.1:" + std::to_string(spot);
    if (line.rfind("futures=", 0) == 0) {
      line = "futures=https://127.0.0.1:" + std::to_string(futures);
    }
    if (line.rfind("delivery=", 0) == 0) {
      line = "delivery=https://127.0.0.1:" + std::to_string(delivery);
    }
    out << line << '\n';
  }
  in.close();
  std::ofstream(dir + "/config.ini", std::ios::trunc) << out.str();
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  const int rttMs = argc > 1 ? std::atoi(argv[1]) : 50;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  curl_global_init(CURL_GLOBAL_ALL);
  ::signal(SIGPIPE, SIG_IGN);  // a peer that went away is seen as a failed send

  ScopedDesktop desk;
  ExsimProcess sim;
  const auto oneWay = std::chrono::microseconds(rttMs * 500);
  DelayRelay spot(sim.port(), oneWay), futures(sim.port(), oneWay), delivery(sim.port(), oneWay);
  const std::string dir =
      copyFolderWithRelays(sim.dir(), spot.port(), futures.port(), delivery.port());
  Terminal term;
  testsupport::VexilProcess vexil(dir);
  if (!term.waitFor("CTP#TIMEOFFSET=", 1, 0, 60s)) {
    std::fprintf(stderr, "vexil did not start\n%s\n", vexil.stdoutText().c_str());
    return 1;
  }

  // The floor: one request on an open connection through the same relay, and for comparison
  // one on a new connection (what every order paid when each had a connection of its own).
  const std::string ping = "https://127.0.0.1:" + std::to_string(spot.port()) + "/api/v3/ping";
  std::vector<double> floor, fresh;
  CURL* h = curl_easy_init();
  (void)requestMs(h, ping, sim.caFile(), true);
  for (int i = 0; i < rounds; ++i) floor.push_back(requestMs(h, ping, sim.caFile(), false));
  for (int i = 0; i < rounds; ++i) fresh.push_back(requestMs(h, ping, sim.caFile(), true));
  curl_easy_cleanup(h);

  // Warm every market's connection once, then measure.
  const std::string four =
      "S,BTCUSDT,KD,0.001,1,a%CM,BTCUSDT,KD,0.001,2,b%F,BTCUSDT,KD,0.01,3,c%"
      "D,BTCUSD_PERP,KD,1,4,d";
  if (!runBatch(term, "CTP#Order=" + four, 4)) {
    std::fprintf(stderr, "the warm-up batch failed\n");
    return 1;
  }
  sim.control("POST", "/_sim/journal/clear");
  size_t placed = 0;
  std::vector<double> oneResult, oneSnapshot, firstResult, lastResult, lastSnapshot;
  for (int r = 0; r < rounds; ++r) {
    auto one = runBatch(term, "CTP#Order=S,BTCUSDT,KD,0.001," + std::to_string(r) + ",x", 1);
    auto batch = runBatch(term, "CTP#Order=" + four, 4);
    if (!one || !batch) {
      std::fprintf(stderr, "a batch got no answer\n");
      return 1;
    }
    placed += 5;
    oneResult.push_back(one->result[0]);
    oneSnapshot.push_back(one->snapshot[0]);
    firstResult.push_back(batch->result[0]);
    lastResult.push_back(batch->result[3]);
    lastSnapshot.push_back(batch->snapshot[3]);
  }

  // The exchange ends the idle connections; the next line pays one handshake, once.
  std::vector<double> afterClose;
  std::vector<int64_t> closeHandshakes;
  for (int r = 0; r < rounds; ++r) {
    sim.control("POST", "/_sim/connections/close-idle");
    // Closed while idle: the close reaches vexil's end before the next order goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * rttMs));
    const int64_t h0 = handshakes(sim);
    auto one = runBatch(term, "CTP#Order=S,BTCUSDT,KD,0.001,c" + std::to_string(r) + ",x", 1);
    const int64_t h1 = handshakes(sim);
    if (!one) return 1;
    placed += 1;
    afterClose.push_back(one->result[0]);
    closeHandshakes.push_back(h1 - h0 - 1);  // less the second control call's own
  }
  const std::string journal = sim.journal();
  const size_t orders = occurrences(journal, "\"path\":\"/api/v3/order\"") +
                        occurrences(journal, "\"path\":\"/sapi/v1/margin/order\"") +
                        occurrences(journal, "\"path\":\"/fapi/v1/order\"") +
                        occurrences(journal, "\"path\":\"/dapi/v1/order\"");

  std::fprintf(stderr,
               "order: relay round trip %d ms, %d rounds; ms after the poll's answer, median / "
               "max\n",
               rttMs, rounds);
  std::fprintf(stderr, "order floor: one request on an open connection %s\n", stat(floor).c_str());
  std::fprintf(stderr, "order peer: one request on a new connection (TCP + TLS) %s\n",
               stat(fresh).c_str());
  std::fprintf(stderr, "order one line: result %s, snapshot %s\n", stat(oneResult).c_str(),
               stat(oneSnapshot).c_str());
  std::fprintf(stderr,
               "order four lines (S, CM, F, D): first result %s, last result %s, last snapshot "
               "%s\n",
               stat(firstResult).c_str(), stat(lastResult).c_str(), stat(lastSnapshot).c_str());
  std::fprintf(
      stderr,
      "order after the exchange closed the idle connection: result %s, handshakes "
      "per line %lld..%lld\n",
      stat(afterClose).c_str(),
      static_cast<long long>(*std::min_element(closeHandshakes.begin(), closeHandshakes.end())),
      static_cast<long long>(*std::max_element(closeHandshakes.begin(), closeHandshakes.end())));
  std::fprintf(stderr, "order lines placed %zu, orders at the exchange %zu (%s)\n", placed, orders,
               placed == orders ? "none twice" : "MISMATCH");
  std::fprintf(stderr, "order target: one line's result <= floor + 10 ms: %s\n",
               median(oneResult) <= median(floor) + 10 ? "met" : "not met");
  return placed == orders ? 0 : 1;
}
