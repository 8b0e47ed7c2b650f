// vexil.exe under Wine beside a busy termsim.exe (8 ms a message), against the Linux exchange
// simulator over TLS, pinging every second: five spot symbols on one connection, one traded
// 300 times a second, four once every 5 s. The Windows build's reader answers every ping
// while the terminal is behind, no connection ends, and every quiet price reaches the
// terminal; the busy symbol's last price there is its newest.
//
// Run by CTest with wine-run's environment; QEX_WINE_RUN, QEX_VEXIL_EXE and QEX_TERMSIM_EXE
// name scripts/wine-run and the two programs of the mingw tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/exsim_harness.h"
#include "tests/support/sim_streams.h"
#include "tests/support/stream_events.h"
#include "tests/support/vexil_process.h"
#include "tests/support/wait.h"
#include "tests/windows_run/wine_programs.h"

namespace {

using namespace std::chrono_literals;
using namespace winetest;

constexpr int kQuiet = 4, kRounds = 6, kBusyRate = 300;
constexpr auto kQuietGap = 5s;

// The terminal waits long enough for the whole case, then closes vexil's window.
const char kScript[] = R"(fail-on 失败
expect CTP#MSG=币安登录成功！ 90
WSPRICE,S_BUSYUSDT;S_Q0USDT;S_Q1USDT;S_Q2USDT;S_Q3USDT
expect "CTP#MSG=Websocket Price successfully" 60
expect CTPPRICE=S_BUSYUSDT,1; 90
wait 45
close-target 30
)";

std::string spotPrice(const std::string& symbol, const std::string& price) {
  return "CTPPRICE=S_" + symbol + "," + price + ";CM_" + symbol + "," + price + ";IM_" + symbol +
         "," + price;
}

TEST(WineBusyTerminal, ABusySymbolHoldsUpNeitherPingsNorQuietSymbols) {
  const std::string wineRun = envOr("QEX_WINE_RUN");
  const std::string vexilExe = envOr("QEX_VEXIL_EXE");
  const std::string termsimExe = envOr("QEX_TERMSIM_EXE");
  ASSERT_FALSE(wineRun.empty() || vexilExe.empty() || termsimExe.empty())
      << "QEX_WINE_RUN, QEX_VEXIL_EXE and QEX_TERMSIM_EXE must be set";

  ExsimProcess sim(ExsimOptions{.extraArgs = {"--ping-seconds", "1"}});
  const std::string script = sim.dir() + "/busy.script";
  std::ofstream(script, std::ios::binary) << kScript;
  const std::string termsimOut = sim.dir() + "/termsim.out";
  const pid_t termsim =
      startWine(wineRun, {termsimExe, "--message-ms", "8", "--script", winPath(script)}, sim.dir(),
                termsimOut);
  ASSERT_TRUE(windowOpened(termsimOut)) << testsupport::readFile(termsimOut);
  const pid_t vexil = startWine(wineRun, {vexilExe}, sim.dir(), sim.dir() + "/vexil.out");
  const auto spot = [&] {
    return sim.control("POST", "/_sim/stream", R"({"market":"spot","action":"count"})");
  };
  const bool open = testsupport::waitUntil(
      [&] { return controlNumber(spot(), "streams") == kQuiet + 1; }, 180s, 100ms);

  std::vector<std::string> quietPrices;
  std::string during;
  if (open) {
    const auto start = std::chrono::steady_clock::now();
    sim.control("POST", "/_sim/stream",
                R"({"path":"/spot/ws/busyusdt@aggTrade","action":"flood","rate":)" +
                    std::to_string(kBusyRate) + R"(,"count":)" +
                    std::to_string(kBusyRate * kRounds * kQuietGap.count()) + "}");
    for (int round = 0; round < kRounds; ++round) {
      std::this_thread::sleep_until(start + round * kQuietGap);
      for (int i = 0; i < kQuiet; ++i) {
        const std::string symbol = "Q" + std::to_string(i) + "USDT";
        const std::string price = std::to_string(round + 1) + "." + std::to_string(i);
        sim.streamAction("/spot/ws/q" + std::to_string(i) + "usdt@aggTrade", "emit",
                         testsupport::trade(symbol, price));
        quietPrices.push_back(spotPrice(symbol, price));
      }
    }
    std::this_thread::sleep_until(start + kRounds * kQuietGap);
    during = spot();
  }

  const auto status = waitExit(termsim, 240s);
  const std::string transcript = testsupport::readFile(termsimOut);
  stop(termsim);
  std::this_thread::sleep_for(1s);  // vexil ends after its window closed; give it a moment
  stop(vexil);
  ASSERT_TRUE(open) << transcript << "\nvexil:\n"
                    << testsupport::readFile(sim.dir() + "/vexil.out");
  ASSERT_TRUE(status.has_value()) << transcript;
  EXPECT_EQ(*status, 0) << transcript;

  // Connections and pongs while the flood ran (the simulator pinged every second).
  EXPECT_EQ(controlNumber(during, "connections"), 1) << during;
  EXPECT_GE(controlNumber(during, "pongs"), kRounds * kQuietGap.count() / 2) << during;
  const std::vector<std::string> texts = printedTexts(transcript);
  for (const std::string& quiet : quietPrices) {
    EXPECT_EQ(std::count(texts.begin(), texts.end(), quiet), 1) << quiet;
  }
  EXPECT_EQ(transcript.find("CTP#WS_"), std::string::npos) << transcript;
  std::string lastBusy;
  for (const std::string& text : texts) {
    if (text.rfind("CTPPRICE=S_BUSYUSDT,", 0) == 0) lastBusy = text;
  }
  EXPECT_EQ(lastBusy,
            spotPrice("BUSYUSDT", std::to_string(kBusyRate * kRounds * kQuietGap.count())));
}

}  // namespace
