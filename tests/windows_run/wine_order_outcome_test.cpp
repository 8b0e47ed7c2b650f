// vexil.exe under Wine, beside termsim.exe, against the Linux exchange simulator over TLS:
// the Windows build's libcurl must not send an order again either. A spot order that the
// exchange takes and whose warm connection it then resets goes out once and is found by its
// client order id; a futures order taken and answered 503 is found the same way. Both are
// reported with the exchange's real order id.
//
// Run by CTest with wine-run's environment; QEX_WINE_RUN, QEX_VEXIL_EXE and QEX_TERMSIM_EXE
// name scripts/wine-run and the two programs of the mingw tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/exsim_harness.h"
#include "tests/support/sim_client.h"
#include "tests/support/vexil_process.h"
#include "tests/support/wait.h"
#include "tests/windows_run/wine_programs.h"

namespace {

using namespace std::chrono_literals;
using namespace winetest;

struct Entry {
  std::string method, path;
  int64_t conn = -1;
};

std::vector<Entry> journalOf(ExsimProcess& sim) {
  simdjson::dom::parser parser;
  const std::string text = sim.journal();
  simdjson::dom::array items;
  std::vector<Entry> out;
  EXPECT_EQ(parser.parse(text).get(items), simdjson::SUCCESS) << text;
  for (auto item : items) {
    Entry e;
    std::string_view v;
    if (item["method"].get(v) == simdjson::SUCCESS) e.method = v;
    if (item["path"].get(v) == simdjson::SUCCESS) e.path = v;
    if (item["conn"].get(e.conn) != simdjson::SUCCESS) e.conn = -1;
    out.push_back(e);
  }
  return out;
}

// The exchange's order id of every order it carried out, by client order id.
std::map<std::string, int64_t> placedIds(ExsimProcess& sim) {
  std::map<std::string, int64_t> out;
  for (const PlacedOrder& p : placedOrders(sim)) {
    if (!p.clientOrderId.empty() && p.orderId >= 0) out[p.clientOrderId] = p.orderId;
  }
  return out;
}

const char kScript[] = R"(fail-on 失败
fail-on error
fail-on outcome unknown
expect CTP#MSG=币安登录成功！ 90
order S,BTCUSDT,KD,0.001,1,spot
expect "CTP#MSG=S_BTCUSDT:Spot 买入成功!OrderID: " 60
expect CTP#orderfinished=1,spot 30
expect CTP#SpotACCOUNT={ 30
order F,BTCUSDT,KD,0.003,2,futures
expect "CTP#MSG=F_BTCUSDT:开多成功!OrderID: " 60
expect CTP#orderfinished=2,futures 30
expect CTP#FutureAccount={ 30
close-target 30
)";

TEST(WineOrderOutcome, AnOrderTakenThenLostIsSentOnceAndFound) {
  const std::string wineRun = envOr("QEX_WINE_RUN");
  const std::string vexilExe = envOr("QEX_VEXIL_EXE");
  const std::string termsimExe = envOr("QEX_TERMSIM_EXE");
  ASSERT_FALSE(wineRun.empty() || vexilExe.empty() || termsimExe.empty())
      << "QEX_WINE_RUN, QEX_VEXIL_EXE and QEX_TERMSIM_EXE must be set";

  ExsimProcess sim;
  sim.control("POST", "/_sim/fault", R"({"path":"/api/v3/order","action":"reset","take":true})");
  sim.control("POST", "/_sim/fault",
              R"({"path":"/fapi/v1/order","action":"respond","take":true,"status":503,)"
              R"("body":"<html>Service Unavailable</html>"})");
  const std::string script = sim.dir() + "/outcome.script";
  std::ofstream(script, std::ios::binary) << kScript;

  const std::string termsimOut = sim.dir() + "/termsim.out";
  const pid_t termsim =
      startWine(wineRun, {termsimExe, "--script", winPath(script)}, sim.dir(), termsimOut);
  ASSERT_TRUE(windowOpened(termsimOut)) << testsupport::readFile(termsimOut);
  const pid_t vexil = startWine(wineRun, {vexilExe}, sim.dir(), sim.dir() + "/vexil.out");

  const auto status = waitExit(termsim, 240s);
  const std::string transcript = testsupport::readFile(termsimOut);
  stop(termsim);
  std::this_thread::sleep_for(1s);  // vexil ends after its window closed; give it a moment
  stop(vexil);
  ASSERT_TRUE(status.has_value()) << transcript;
  EXPECT_EQ(*status, 0) << transcript << "\nvexil:\n"
                        << testsupport::readFile(sim.dir() + "/vexil.out");

  const auto journal = journalOf(sim);
  const auto ids = placedIds(sim);
  ASSERT_EQ(ids.size(), 2u) << transcript;
  for (const auto& [path, text] :
       {std::pair<std::string, std::string>{"/api/v3/order", "S_BTCUSDT:Spot 买入成功!OrderID: "},
        {"/fapi/v1/order", "F_BTCUSDT:开多成功!OrderID: "}}) {
    SCOPED_TRACE(path);
    size_t posts = 0, lookups = 0;
    for (size_t i = 0; i < journal.size(); ++i) {
      if (journal[i].path != path) continue;
      if (journal[i].method == "GET") ++lookups;
      if (journal[i].method != "POST") continue;
      ++posts;
      if (path == "/api/v3/order") {
        bool warm = false;
        for (size_t j = 0; j < i; ++j) warm |= journal[j].conn == journal[i].conn;
        EXPECT_TRUE(warm) << "the spot order did not go out on a warm connection";
      }
    }
    EXPECT_EQ(posts, 1u) << "the order was sent again";
    EXPECT_GE(lookups, 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(transcript, m, std::regex(text + "([0-9]+)"))) << transcript;
    bool known = false;
    for (const auto& [cid, id] : ids) known |= std::to_string(id) == m[1].str();
    EXPECT_TRUE(known) << "reported id " << m[1] << " is not the exchange's";
  }
}

}  // namespace
