// Ready-to-result time of one order line: from the moment the terminal has the batch ready
// (queued for vexil's next poll) to the line's "CTP#MSG=" result at the terminal, over the
// delaying relays of order_bench in front of the exchange simulator. Measured with an idle
// exchange and while five "KLINE" commands of 5000 one-minute klines each are being served,
// first in the default pacing, then in the fast order mode. The floor in the same run is
// one request round trip on an open connection through the same relay.
// Usage: order_wait_bench [round-trip-ms] [rounds] [fast-poll-ms] [fast]  (defaults 50, 10,
// 20; "fast": the fast mode only); figures on stderr.
#include <signal.h>

#include <cstdlib>
#include <random>

#include "bench/order_link.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/scoped_desktop.h"
#include "tests/support/vexil_process.h"

namespace {

using namespace std::chrono_literals;
using namespace orderlink;

constexpr int kLoadCommands = 5;
const std::string kLoadCommand = "KLINE,S,BTCUSDT,1m,5000";
const std::string kOrder = "CTP#Order=S,BTCUSDT,KD,0.001,";

struct ModeTimes {
  std::vector<double> idle, loaded;
};

std::string stat(const std::vector<double>& v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f / %.1f", median(v), maxOf(v));
  return buf;
}

// One order line made ready after `lead`; ms from ready to its result, or -1. Waits for the
// line's snapshot too, so that the next round starts from a quiet order task.
double orderRound(TerminalStandin& term, int tag, std::chrono::milliseconds lead,
                  const testsupport::VexilProcess& vexil) {
  std::this_thread::sleep_for(lead);
  const auto ready = Clock::now();
  const size_t from = queue(term, kOrder + std::to_string(tag) + ",x");
  auto result = waitFor(term, "CTP#MSG=", 1, from, 120s);
  if (!result) {
    const std::string out = vexil.stdoutText();
    std::fprintf(stderr, "order-wait: no result for the line made ready\n%s\n",
                 out.substr(out.size() > 3000 ? out.size() - 3000 : 0).c_str());
    return -1;
  }
  if ((*result)[0].text.find("OrderID") == std::string::npos) {
    std::fprintf(stderr, "order failed: %s\n", (*result)[0].text.c_str());
  }
  if (!waitFor(term, "CTP#SpotACCOUNT=", 1, from, 120s)) {
    std::fprintf(stderr, "order-wait: no snapshot after the line\n");
    return -1;
  }
  return msSince(ready, (*result)[0].at);
}

// Rounds of one mode: vexil started in dir, then idle rounds and rounds under KLINE load.
std::optional<ModeTimes> runMode(TerminalStandin& term, const std::string& dir, int rounds,
                                 std::mt19937& random) {
  const size_t start = term.messageCount();
  testsupport::VexilProcess vexil(dir);
  if (!waitFor(term, "CTP#TIMEOFFSET=", 1, start, 60s)) {
    std::fprintf(stderr, "vexil did not start\n%s\n", vexil.stdoutText().c_str());
    return std::nullopt;
  }
  // Anywhere within a default cycle (1 s wait + at least 150 ms of slots).
  std::uniform_int_distribution<int> anyMoment(0, 1150);
  // Once the queries have been taken: the first pages are on their way.
  std::uniform_int_distribution<int> duringLoad(1300, 2300);
  ModeTimes out;
  // The first loaded round warms a second spot connection (an order beside a kline page) and
  // is not counted.
  for (int r = -1; r < rounds; ++r) {
    const size_t from = term.messageCount();
    for (int i = 0; i < kLoadCommands; ++i) {
      if (!sendWhenOpen(term, kLoadCommand)) {
        std::fprintf(stderr, "order-wait: vexil's window is not there\n");
        return std::nullopt;
      }
    }
    const double ms =
        orderRound(term, 1000 + r, std::chrono::milliseconds(duringLoad(random)), vexil);
    if (ms < 0) return std::nullopt;
    if (!waitFor(term, "CTP#KLINE=", kLoadCommands, from, 180s)) {
      std::fprintf(stderr, "order-wait: the kline replies did not all come\n%s\n",
                   vexil.stdoutText().substr(0, 3000).c_str());
      return std::nullopt;
    }
    if (r >= 0) out.loaded.push_back(ms);
  }
  for (int r = 0; r < rounds; ++r) {
    const double ms = orderRound(term, r, std::chrono::milliseconds(anyMoment(random)), vexil);
    if (ms < 0) return std::nullopt;
    out.idle.push_back(ms);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rttMs = argc > 1 ? std::atoi(argv[1]) : 50;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  const int fastMs = argc > 3 ? std::atoi(argv[3]) : 20;
  curl_global_init(CURL_GLOBAL_ALL);
  ::signal(SIGPIPE, SIG_IGN);

  ScopedDesktop desk;
  ExsimProcess sim;
  const auto oneWay = std::chrono::microseconds(rttMs * 500);
  DelayRelay spot(sim.port(), oneWay), futures(sim.port(), oneWay), delivery(sim.port(), oneWay);
  const std::string defaultDir =
      copyFolderWithRelays(sim.dir(), spot.port(), futures.port(), delivery.port());
  const std::string fastDir =
      copyFolderWithRelays(sim.dir(), spot.port(), futures.port(), delivery.port());
  std::ofstream(fastDir + "/config.ini", std::ios::app)
      << "\n[orders]\nfast_poll_ms=" << fastMs << "\n";
  TerminalStandin term;

  const std::string ping = "https://127.0.0.1:" + std::to_string(spot.port()) + "/api/v3/ping";
  std::vector<double> floor;
  CURL* h = curl_easy_init();
  (void)requestMs(h, ping, sim.caFile(), true);
  for (int i = 0; i < rounds; ++i) floor.push_back(requestMs(h, ping, sim.caFile(), false));
  curl_easy_cleanup(h);

  std::mt19937 random(28);
  const bool fastOnly = argc > 4 && std::string(argv[4]) == "fast";
  const auto standard =
      fastOnly ? std::optional<ModeTimes>(ModeTimes{}) : runMode(term, defaultDir, rounds, random);
  if (!standard) {
    std::fprintf(stderr, "order-wait: the default mode's rounds got no answer\n");
    return 1;
  }
  const auto fast = runMode(term, fastDir, rounds, random);
  if (!fast) {
    std::fprintf(stderr, "order-wait: the fast mode's rounds got no answer\n");
    return 1;
  }

  const double rtt = median(floor);
  std::fprintf(stderr,
               "order-wait: relay round trip %d ms, %d rounds; ms from the order being ready at "
               "the terminal to its result, median / max\n",
               rttMs, rounds);
  std::fprintf(stderr, "order-wait floor: one request on an open connection %s\n",
               stat(floor).c_str());
  std::fprintf(stderr, "order-wait default pacing: idle %s; under %d x %s %s\n",
               stat(standard->idle).c_str(), kLoadCommands, kLoadCommand.c_str(),
               stat(standard->loaded).c_str());
  std::fprintf(stderr, "order-wait fast mode (fast_poll_ms=%d): idle %s; under %d x %s %s\n",
               fastMs, stat(fast->idle).c_str(), kLoadCommands, kLoadCommand.c_str(),
               stat(fast->loaded).c_str());
  const bool met = median(fast->idle) <= rtt + 25 && maxOf(fast->idle) <= rtt + 60 &&
                   median(fast->loaded) <= rtt + 25 && maxOf(fast->loaded) <= rtt + 60;
  std::fprintf(stderr,
               "order-wait target, fast mode idle and loaded: median <= floor + 25 ms, max <= "
               "floor + 60 ms: %s\n",
               met ? "met" : "not met");
  return 0;
}
