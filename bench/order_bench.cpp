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

#include "bench/order_link.h"
#include "desktop/desktop.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/scoped_desktop.h"
#include "tests/support/vexil_process.h"

namespace {

using namespace std::chrono_literals;
using namespace orderlink;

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

std::optional<LineTimes> runBatch(TerminalStandin& term, const std::string& batch, size_t lines) {
  const size_t from = queue(term, batch);
  if (!waitFor(term, "CTP#orderfinished=", lines, from, 60s)) return std::nullopt;
  // The snapshot follows the finished notice; wait for the last one.
  (void)testsupport::waitUntil([&] { return repliesFrom(term, from).size() >= 3 * lines; }, 30s);
  const auto sent = term.lastBatchTaken();
  if (!sent) return std::nullopt;
  const auto replies = repliesFrom(term, from);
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
  TerminalStandin term;
  testsupport::VexilProcess vexil(dir);
  if (!waitFor(term, "CTP#TIMEOFFSET=", 1, 0, 60s)) {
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
