// What the order benchmarks share: a delaying TCP relay in front of the exchange simulator,
// the texts of the terminal stand-in window with their arrival times, and vexil's folder
// with its REST endpoints moved onto the relays.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/terminal_standin.h"
#include "tests/support/wait.h"

namespace orderlink {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

inline double maxOf(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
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

// The terminal's information window is the tests' stand-in: it stamps every text on arrival
// and answers a poll with the queued batch from inside the handler, as the terminal does.
using Text = TerminalStandin::Received;

// Queues the batch for the next poll; returns the index the texts that
// follow will start at.
inline size_t queue(TerminalStandin& term, std::string batch) {
  const size_t from = term.messageCount();
  term.queueOrderBatch(std::move(batch));
  return from;
}

// Waits until count texts with the prefix have arrived at index from or later; all of them.
inline std::optional<std::vector<Text>> waitFor(TerminalStandin& term, const std::string& prefix,
                                                size_t count, size_t from,
                                                std::chrono::seconds timeout) {
  const auto matching = [&](const std::vector<std::string>& texts) {
    size_t n = 0;
    for (size_t i = from; i < texts.size(); ++i) n += texts[i].starts_with(prefix) ? 1 : 0;
    return n;
  };
  if (!term.waitFor([&](const auto& texts) { return matching(texts) >= count; }, timeout)) {
    return std::nullopt;
  }
  std::vector<Text> found;
  for (auto& t : term.received(from)) {
    if (t.text.starts_with(prefix)) found.push_back(std::move(t));
  }
  return found;
}

// Texts from index from on, without polls and weight reports.
inline std::vector<Text> repliesFrom(const TerminalStandin& term, size_t from) {
  std::vector<Text> out;
  for (auto& t : term.received(from)) {
    if (t.text == "CTP#getorder" || t.text.starts_with("CTP#WEIGHTUSED=")) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Sends a command to vexil's window; the window comes a moment after vexil's last start-up
// message, so it is waited for.
inline bool sendWhenOpen(TerminalStandin& term, const std::string& text) {
  return testsupport::waitUntil([&] { return term.sendCommand(text); }, std::chrono::seconds(10));
}

inline size_t discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

// Milliseconds of one GET through the relay; fresh: on a new connection (TCP + TLS first).
inline double requestMs(CURL* h, const std::string& url, const std::string& ca, bool fresh) {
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

inline std::string copyFolderWithRelays(const std::string& simDir, int spot, int futures,
                                        int delivery) {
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

}  // namespace orderlink
