// `vexil --rehearse` as a trader runs it: the real vexil binary against exsim over TLS, with a
// terminal stand-in on the same desktop that must hear nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/check/dry_orders.h"
#include "bridge/check/rehearse.h"
#include "bridge/exchange/client.h"
#include "bridge/exchange/signing.h"
#include "bridge/orders/order_requests.h"
#include "tests/support/check_table.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/scoped_desktop.h"
#include "tests/support/terminal_standin.h"
#include "tests/support/vexil_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::VexilProcess;

// The paths that change an account: none may reach the exchange from a rehearsal.
constexpr const char* kWritePaths[] = {
    "/api/v3/order",
    "/sapi/v1/margin/order",
    "/fapi/v1/order",
    "/dapi/v1/order",
    "/sapi/v1/asset/transfer",
    "/sapi/v1/asset/dust",
    "/fapi/v1/positionSide/dual",
};

// vexil.exe runs under Wine instead (tests/support/vexil_process.h).
bool underWine() {
  const char* wineRun = std::getenv("QEX_WINE_RUN");
  return wineRun != nullptr && *wineRun != '\0' && std::getenv("QEX_VEXIL_EXE") != nullptr;
}

bool journalHas(const std::string& journal, const std::string& method, const std::string& path) {
  return journal.find("{\"method\":\"" + method + "\",\"path\":\"" + path + "\"") !=
         std::string::npos;
}

struct Rehearsed {
  int status = -1;
  std::string out;
  std::string err;
};

Rehearsed rehearse(const std::string& dir, std::vector<std::string> lines = {}) {
  lines.insert(lines.begin(), "--rehearse");
  VexilProcess vexil(dir, {}, std::move(lines));
  // At most two minutes by its own limits; the futures klines close once a minute.
  const auto status = vexil.waitExit(170s);
  Rehearsed r;
  r.out = vexil.stdoutText();
  r.err = vexil.stderrText();
  EXPECT_TRUE(status) << "still running:\n" << r.out;
  r.status = status.value_or(-1);
  return r;
}

void expectOneScreen(const std::string& out) {
  std::istringstream in(out);
  std::string line;
  size_t lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // vexil.exe's console lines
    const auto columns = std::count_if(line.begin(), line.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    EXPECT_LE(columns, 100) << line;
  }
  EXPECT_LE(lines, 30u) << out;
}

// Everything passes on a sound set-up; the exchange's journal shows dry orders and reads only,
// nothing moved; the terminal beside it hears nothing and its queued batch stays queued;
// debug.log is left alone and rehearsal.txt holds no key.
TEST(Rehearse, EverythingPassesNothingTradesAndTheTerminalHearsNothing) {
  ScopedDesktop desk;
  TerminalStandin terminal;
  terminal.queueOrderBatch("CTP#Order=S,BTCUSDT,KD,0.001,1,spot");
  ExsimOptions opts;
  opts.streamRate = 10;
  ExsimProcess sim(opts);
  // The account's balances and positions (the state without its time).
  const auto balances = [&sim] {
    const std::string state = sim.control("GET", "/_sim/state");
    return state.substr(0, state.find("\"serverTime\""));
  };
  const std::string before = balances();

  const Rehearsed run = rehearse(sim.dir());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  expectOneScreen(run.out);
  for (const char* verdict :
       {"S: validated (no order placed)", "CM: partly proven: margin has no dry order",
        "IM: partly proven: margin has no dry order", "F: validated (no order placed)",
        "D: read-only"}) {
    EXPECT_NE(run.out.find(verdict), std::string::npos) << verdict << "\n" << run.out;
  }
  EXPECT_EQ(run.out.find("FAIL"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("ok      S, CM, IM, F, D: 1100 klines (two pages) each"),
            std::string::npos)
      << run.out;

  const std::string journal = sim.journal();
  for (const char* path : kWritePaths) {
    EXPECT_FALSE(journalHas(journal, "POST", path)) << path;
  }
  EXPECT_TRUE(journalHas(journal, "POST", "/api/v3/order/test"));
  EXPECT_TRUE(journalHas(journal, "POST", "/fapi/v1/order/test"));
  EXPECT_TRUE(journalHas(journal, "POST", "/sapi/v1/asset/dust-btc"));
  EXPECT_EQ(sim.control("GET", "/_sim/orders"), "[]");
  EXPECT_EQ(balances(), before);

  EXPECT_EQ(terminal.messageCount(), 0u);
  EXPECT_FALSE(terminal.lastBatchTaken());

  EXPECT_FALSE(std::filesystem::exists(sim.dir() + "/debug.log"));
  const std::string record = testsupport::readFile(sim.dir() + "/rehearsal.txt");
  EXPECT_NE(record.find("POST /api/v3/order/test params="), std::string::npos) << record;
  EXPECT_EQ(record.find(sim.configValue("apikey")), std::string::npos);
  EXPECT_EQ(record.find(sim.configValue("secretkey").substr(0, 16)), std::string::npos);
  EXPECT_EQ(record.find("signature="), std::string::npos);
  // Owner-only as config.ini is; vexil.exe under Wine takes the folder's permissions, as on
  // Windows.
  if (!underWine()) {
    struct stat st {};
    ASSERT_EQ(::stat((sim.dir() + "/rehearsal.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// The trader's lines are printed before anything is sent and judged as theirs: a line that
// breaks a filter fails as the trader's set-up, and fails the exit status; only the markets
// given lines get a verdict. A line that is no line stops the rehearsal before it sends.
TEST(Rehearse, GivenLinesAreTheTradersToFix) {
  ExsimOptions opts;
  opts.streamRate = 10;
  ExsimProcess sim(opts);

  const Rehearsed refused = rehearse(sim.dir(), {"S,BTCUSDT,KD,0.001", "S,BTCUSDT,XX,1"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("order line 2 (S,BTCUSDT,XX,1): unknown action XX on S"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(sim.journal(), "[]");

  const Rehearsed run = rehearse(sim.dir(), {"S,BTCUSDT,KD,0.00000001,a,b", "F,BTCUSDT,KD,0.003"});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("order lines: S,BTCUSDT,KD,0.00000001,a,b | F,BTCUSDT,KD,0.003"),
            std::string::npos)
      << run.out;
  const std::string table = testsupport::joinedCheckTable(run.out);
  EXPECT_NE(table.find("FAIL    fails: your set-up (a filter or value your line breaks): "
                       "S,BTCUSDT,KD,0.00000001,a,b: <APIError> code=-1013"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("S: fails: your set-up (a filter or value your line breaks)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("F: validated (no order placed)"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("CM: "), std::string::npos) << run.out;
  EXPECT_EQ(sim.control("GET", "/_sim/orders"), "[]");
}

// A refused key fails every signed step for one cause: named once with its hint, the other
// steps on one row, every market failing as the trader's set-up, on one screen.
TEST(Rehearse, ARefusedKeyIsOneCauseOnOneScreen) {
  ExsimOptions opts;
  opts.streamRate = 10;
  opts.extraArgs = {"--refuse", "unknown-key"};
  ExsimProcess sim(opts);
  const Rehearsed run = rehearse(sim.dir());
  EXPECT_EQ(run.status, 1) << run.out;
  expectOneScreen(run.out);
  const std::string table = testsupport::joinedCheckTable(run.out);
  EXPECT_NE(table.find("FAIL    fails: your set-up (the key refused): <APIError> code=-2015"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(std::regex_search(
      table, std::regex("\nsame cause +FAIL +snapshot SPOTACT, snapshot WALLET, .*order F: same "
                        "cause as PAIRS\n")))
      << run.out;
  for (const char* market : {"S", "CM", "IM", "F", "D"}) {
    EXPECT_NE(run.out.find(std::string(market) + ": fails: your set-up (the key refused)"),
              std::string::npos)
        << market << "\n"
        << run.out;
  }
}

// COIN-M streams are tried at delivery_stream and, when that stays silent, at ".../market";
// the row names the one that delivered. Here the configured address is a root that opens and
// stays silent (as the legacy USD-M root does), and its routed path carries the events.
TEST(Rehearse, SilentCoinMStreamsAreTriedAtTheRoutedPath) {
  ExsimOptions opts;
  opts.streamRate = 10;
  opts.extraArgs = {"--feed-any-symbol"};
  ExsimProcess sim(opts);
  const std::string path = sim.dir() + "/config.ini";
  std::string config = testsupport::readFile(path);
  const std::string delivery = "/delivery\n";
  ASSERT_NE(config.find(delivery), std::string::npos) << config;
  config.replace(config.find(delivery), delivery.size(), "/futures\n");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << config;

  const Rehearsed run = rehearse(sim.dir(), {"D,BTCUSD_PERP,KD,1"});
  EXPECT_EQ(run.status, 0) << run.out;
  const std::string table = testsupport::joinedCheckTable(run.out);
  const std::string host = "wss://127.0.0.1:" + std::to_string(sim.port());
  EXPECT_NE(table.find("WARN    " + host + "/futures stayed silent; " + host +
                       "/futures/market delivered"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("hint: set delivery_stream=" + host + "/futures/market in [endpoints]"),
            std::string::npos)
      << table;
  EXPECT_NE(run.out.find("D: read-only"), std::string::npos) << run.out;
}

// Whoever asks, the rehearsal's client sends no write but the dry orders and the dust look-up:
// each real write path is refused before it is sent, and none reaches the exchange.
TEST(Rehearse, TheClientRefusesEveryRealWriteBeforeSending) {
  ExsimProcess sim;
  std::vector<std::string> refusals;
  auto http = qex::check::rehearsalHttpClient(
      sim.caFile(), 15s, [&refusals](const std::string& r) { refusals.push_back(r); });
  const std::string secret = sim.configValue("secretkey");
  qex::exchange::Client client(http, sim.baseUrl(), sim.configValue("apikey"),
                               qex::exchange::wrapPem(secret), qex::exchange::keyTypeFor(secret));
  for (const char* path : kWritePaths) {
    const qex::exchange::Sent sent =
        client.send(qex::orders::signedPost(path, {{"symbol", "BTCUSDT"}, {"quantity", "1"}}));
    EXPECT_EQ(sent.delivery, qex::exchange::Delivery::NotSent) << path;
    EXPECT_EQ(sent.error.rfind(qex::check::kWriteRefused, 0), 0u) << path << ": " << sent.error;
  }
  EXPECT_EQ(refusals.size(), std::size(kWritePaths));
  EXPECT_EQ(sim.journal(), "[]");
  // The dry orders do go out.
  const qex::exchange::Sent dry = client.send(qex::orders::signedPost(
      "/api/v3/order/test",
      {{"symbol", "BTCUSDT"}, {"side", "BUY"}, {"type", "MARKET"}, {"quantity", "0.001"}}));
  EXPECT_EQ(dry.status, 200) << dry.error;
  EXPECT_EQ(dry.body, "{}");
}

}  // namespace
