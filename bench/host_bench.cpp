// Host link costs of the real vexil: the scheduler's idle CPU (ten order polls a second and
// five empty query slots) and the start-up time to the first message at the terminal.
// Usage: host_bench [idle|startup|all]; figures on standard error.
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/scoped_desktop.h"
#include "tests/support/terminal_standin.h"
#include "tests/support/vexil_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// CPU time a process's live threads have used so far, in nanoseconds (schedstat's first
// field, nanosecond-exact, where stat's ticks are 10 ms coarse).
int64_t processCpuNs(pid_t pid) {
  int64_t total = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(task.path() / "schedstat");
    int64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

int64_t threadCpuNs() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void idle(std::chrono::seconds window) {
  ScopedDesktop desk;
  ExsimProcess sim;
  TerminalStandin terminal;
  testsupport::VexilProcess vexil(sim.dir());
  if (!vexil.waitForOutput("timezone info =", 30s)) {
    std::fprintf(stderr, "vexil did not start\n");
    return;
  }
  std::this_thread::sleep_for(3s);
  const size_t polls0 = terminal.messages().size();
  const int64_t cpu0 = processCpuNs(vexil.pid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(window);
  const int64_t cpu1 = processCpuNs(vexil.pid());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const size_t polls = terminal.messages().size() - polls0;

  // The floor: the same pacing and the same ten sends a second from a bare thread.
  auto d = desktop::openDesktop();
  const auto h = d->findWindow("Quillmarsh_InfoWindow");
  const int64_t f0 = threadCpuNs();
  const auto end = Clock::now() + window;
  size_t floorSends = 0;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(1s);
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(10ms);
      (void)d->sendCopyData(h, 0, 0, "CTP#getorder", 13);
      ++floorSends;
    }
    for (int i = 0; i < 5; ++i) std::this_thread::sleep_for(10ms);
  }
  const double floorPct = (threadCpuNs() - f0) / 1e9 / window.count() * 100;
  std::fprintf(stderr,
               "idle: vexil %.3f%% of one core over %.0f s (%zu messages, %.1f/s); "
               "bare loop with the same sends %.3f%% (%zu sends)\n",
               (cpu1 - cpu0) / 1e9 / secs * 100, secs, polls, polls / secs, floorPct, floorSends);
}

// Starts vexil in dir and sleeps in waitpid until it has ended: no polling interval in the
// figure. Milliseconds from the start to the end; negative when it could not start.
double runToExitMs(const std::string& dir) {
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (::chdir(dir.c_str()) == 0) ::execl(VEXIL_PATH, VEXIL_PATH, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void startup(int runs) {
  ScopedDesktop desk;
  ExsimProcess sim;
  TerminalStandin terminal;
  std::vector<double> first, ready, floor;
  for (int i = 0; i < runs; ++i) {
    const size_t mark = terminal.messages().size();
    const auto t0 = Clock::now();
    testsupport::VexilProcess vexil(sim.dir());
    if (!terminal.waitFor([&](const auto& all) { return all.size() > mark; }, 30s)) break;
    first.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!terminal.waitForPrefix("CTP#TIMEOFFSET=", 30s, mark)) break;
    ready.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // The floor: the same program started where it finds no config.ini and ends at once.
  const std::string empty = testsupport::makeTempDir("bench-noconfig");
  for (int i = 0; i < runs; ++i) {
    const double ms = runToExitMs(empty);
    if (ms < 0) break;
    floor.push_back(ms);
  }
  std::fprintf(stderr,
               "startup (median of %d): first message %.1f ms, last start-up message %.1f ms; "
               "floor: start and end without config.ini %.1f ms\n",
               runs, median(first), median(ready), median(floor));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "all";
  if (what == "idle" || what == "all") idle(20s);
  if (what == "startup" || what == "all") startup(9);
  return 0;
}
