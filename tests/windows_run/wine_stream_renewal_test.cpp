// vexil.exe under Wine beside termsim.exe, against the Linux exchange simulator over TLS: the
// exchange's serverShutdown notice on a shared spot connection while trades and closed klines
// flow. A symbol is asked for twice and a kline in two commands. The terminal hears no error
// message; each kline subscription gets every closed kline the simulator sent exactly once,
// and each price subscription every trade once but those vexil's log counts as replaced by
// newer ones while the terminal was behind.
//
// Run by CTest with wine-run's environment; QEX_WINE_RUN, QEX_VEXIL_EXE and QEX_TERMSIM_EXE
// name scripts/wine-run and the two programs of the mingw tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/exsim_harness.h"
#include "tests/support/sim_streams.h"
#include "tests/support/vexil_process.h"
#include "tests/support/wait.h"
#include "tests/windows_run/wine_programs.h"

namespace {

using namespace std::chrono_literals;
using namespace winetest;

constexpr int kCount = 200;  // events of each stream, 20 a second
const std::vector<std::string> kSymbols = {"R1USDT", "R2USDT", "R3USDT"};

// R3USDT and the kline each in two commands (a spot symbol named twice in one command is
// subscribed once). The terminal waits for the last trade of the symbol asked for twice, then
// past vexil's period of log lines on replaced prices (a minute), then closes vexil's window.
const char kScript[] = R"(fail-on 失败
expect CTP#MSG=币安登录成功！ 90
WSPRICE,S_R1USDT;S_R2USDT;S_R3USDT
WSPRICE,S_R3USDT
WSKLINE,S_BTCUSDT.1s
WSKLINE,S_BTCUSDT.1s
expect "CTPPRICE=S_R3USDT,200;" 300
wait 65
close-target 30
)";

// Kline number n opens at n seconds and closes at the price n; the flood's puts its number
// in place of {n}.
std::string kline(const std::string& open, const std::string& close, const std::string& n) {
  return R"({"e":"kline","E":1,"s":"BTCUSDT","k":{"t":)" + open + R"(,"T":)" + close +
         R"(,"s":"BTCUSDT","i":"1s","o":"1","c":")" + n +
         R"(","h":"2","l":"0.5","v":"1","n":1,"x":true}})";
}
const std::string kFirstKline = kline("0", "999", "0");
const std::string kFloodKline = kline("{n}000", "{n}999", "{n}");
const std::string kFirstTrade =
    R"({"e":"aggTrade","E":1,"s":"R3USDT","a":0,"p":"0","q":"1","f":1,"l":1,"T":1,"m":true,"M":true})";

std::string spotPrice(const std::string& symbol, int n) {
  const std::string p = std::to_string(n);
  return "CTPPRICE=S_" + symbol + "," + p + ";CM_" + symbol + "," + p + ";IM_" + symbol + "," + p;
}

// How many printed texts are the spot kline of BTCUSDT that closed at n.
long klines(const std::vector<std::string>& texts, int n) {
  const std::string tail = "," + std::to_string(n) + ",1";
  return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
    return t.rfind("CTP#KLINE=;S_BTCUSDT,", 0) == 0 && t.size() > tail.size() &&
           t.compare(t.size() - tail.size(), tail.size(), tail) == 0;
  });
}

// The prices vexil's log says were replaced by newer ones before the terminal took them.
long replacedPrices(const std::string& log) {
  const std::string mark = "price streams: ";
  long n = 0;
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    const size_t from = at + mark.size();
    if (log.compare(log.find(' ', from), 32, " prices replaced by newer ones b") == 0)
      n += std::stol(log.substr(from));
  }
  return n;
}

TEST(WineStreamRenewal, TheShutdownNoticeRenewsTheConnectionUnseen) {
  const std::string wineRun = envOr("QEX_WINE_RUN");
  const std::string vexilExe = envOr("QEX_VEXIL_EXE");
  const std::string termsimExe = envOr("QEX_TERMSIM_EXE");
  ASSERT_FALSE(wineRun.empty() || vexilExe.empty() || termsimExe.empty())
      << "QEX_WINE_RUN, QEX_VEXIL_EXE and QEX_TERMSIM_EXE must be set";

  ExsimProcess sim;
  std::ofstream(sim.dir() + "/config.ini", std::ios::app) << "\n[streams]\nper_connection=20\n";
  const std::string script = sim.dir() + "/renewal.script";
  std::ofstream(script, std::ios::binary) << kScript;
  const std::string termsimOut = sim.dir() + "/termsim.out";
  const pid_t termsim =
      startWine(wineRun, {termsimExe, "--script", winPath(script)}, sim.dir(), termsimOut);
  ASSERT_TRUE(windowOpened(termsimOut)) << testsupport::readFile(termsimOut);
  const pid_t vexil = startWine(wineRun, {vexilExe}, sim.dir(), sim.dir() + "/vexil.out");
  const auto act = [&](const std::string& body) {
    return sim.control("POST", "/_sim/stream", body);
  };
  const auto spot = [&] { return act(R"({"market":"spot","action":"count"})"); };
  const auto printed = [&] { return printedTexts(testsupport::readFile(termsimOut)); };

  // The subscriptions asked for twice deliver once an event reaches both: the floods then
  // reach all.
  bool open =
      testsupport::waitUntil([&] { return controlNumber(spot(), "streams") == 4; }, 180s, 100ms);
  const auto both = [&](const std::string& path, const std::string& event, auto count) {
    for (int tries = 0; open && tries < 60; ++tries) {
      const long before = count();
      sim.streamAction(path, "emit", event);
      testsupport::waitUntil([&] { return count() >= before + 2; }, 3s, 50ms);
      if (count() == before + 2) return;
    }
    open = false;
  };
  both("/spot/ws/btcusdt@kline_1s", kFirstKline, [&] { return klines(printed(), 0); });
  both("/spot/ws/r3usdt@aggTrade", kFirstTrade, [&] {
    const auto texts = printed();
    return static_cast<long>(std::count(texts.begin(), texts.end(), spotPrice("R3USDT", 0)));
  });
  std::string sentAfter;
  if (open) {
    const auto flood = [&](const std::string& path, const std::string& data) {
      std::string body = R"({"path":")" + path + R"(","action":"flood","rate":20,"count":)" +
                         std::to_string(kCount);
      if (!data.empty()) body += ",\"data\":" + jsonText(data);
      act(body + "}");
    };
    for (const std::string& s : kSymbols) {
      std::string lower = s;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      flood("/spot/ws/" + lower + "@aggTrade", "");
    }
    flood("/spot/ws/btcusdt@kline_1s", kFloodKline);
    // The notice while the events flow.
    open = testsupport::waitUntil(
        [&] {
          const auto texts = printed();
          return std::count(texts.begin(), texts.end(), spotPrice("R1USDT", 20)) == 1;
        },
        60s, 100ms);
    act(R"({"market":"spot","action":"shutdown"})");
    // The replacement took over and the old connection closed.
    EXPECT_TRUE(testsupport::waitUntil(
        [&] {
          const std::string all = act(R"({"market":"spot","action":"sent"})");
          return controlNumber(spot(), "connections") == 1 &&
                 all.find("\"spot/r3usdt@aggTrade\":{\"sent\":" + std::to_string(kCount)) !=
                     std::string::npos &&
                 all.find("\"spot/btcusdt@kline_1s\":{\"sent\":" + std::to_string(kCount)) !=
                     std::string::npos;
        },
        120s, 200ms))
        << act(R"({"market":"spot","action":"sent"})");
    sentAfter = act(R"({"market":"spot","action":"sent"})");
  }

  // When the streams never flowed, the terminal's script would wait out its limits.
  const std::optional<int> status = open ? waitExit(termsim, 300s) : std::nullopt;
  const std::string transcript = testsupport::readFile(termsimOut);
  stop(termsim);
  std::this_thread::sleep_for(1s);  // vexil ends after its window closed; give it a moment
  stop(vexil);
  const std::string vexilOut = testsupport::readFile(sim.dir() + "/vexil.out");
  ASSERT_TRUE(open) << transcript << "\nvexil:\n" << vexilOut;
  ASSERT_TRUE(status.has_value()) << transcript;
  EXPECT_EQ(*status, 0) << transcript;

  EXPECT_EQ(transcript.find("CTP#WS_"), std::string::npos) << transcript;
  // A price the terminal had not taken yet when a newer one came is replaced, and vexil's log
  // counts it (the terminal under Wine may fall behind for a moment). Every other trade
  // reaches each subscription once, the last one always.
  const std::vector<std::string> texts = printedTexts(transcript);
  long missing = 0;
  std::string missed;
  for (const std::string& s : kSymbols) {
    const long each = s == "R3USDT" ? 2 : 1;
    for (int n = 1; n <= kCount; ++n) {
      const long got = std::count(texts.begin(), texts.end(), spotPrice(s, n));
      ASSERT_LE(got, each) << s << " " << n;
      missing += each - got;
      if (got < each) missed += " " + s + "," + std::to_string(n);
    }
    EXPECT_EQ(std::count(texts.begin(), texts.end(), spotPrice(s, kCount)), each) << s;
  }
  const std::string log = testsupport::readFile(sim.dir() + "/debug.log");
  EXPECT_EQ(missing, replacedPrices(log)) << "missed:" << missed << "\n" << sentAfter;
  // The notice renewed the connection: the replacement carried the four streams.
  EXPECT_NE(log.find("(serverShutdown): a new connection takes its 4 streams over"),
            std::string::npos)
      << log;
  for (int n = 1; n <= kCount; ++n) ASSERT_EQ(klines(texts, n), 2) << n << "\n" << sentAfter;
}

}  // namespace
