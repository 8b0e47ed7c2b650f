// `vexil --rehearse` with environment=demo: real orders on exsim acting as the exchange's demo
// trading, placed, found by their client order ids and closed with what was filled; the demo's
// faults and whose they are; orders never sent to an address outside the demo column.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "bridge/check/dry_orders.h"
#include "bridge/check/rehearse.h"
#include "tests/support/check_table.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/refusing_port.h"
#include "tests/support/sim_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"
#include "tests/support/vexil_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::VexilProcess;

// The journal's requests of one method and path.
size_t requestsOf(const std::string& journal, const std::string& method, const std::string& path) {
  const std::string needle = "{\"method\":\"" + method + "\",\"path\":\"" + path + "\"";
  size_t count = 0;
  for (size_t at = journal.find(needle); at != std::string::npos;
       at = journal.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

bool anyRequestUnder(const std::string& journal, const std::string& prefix) {
  return journal.find("\"path\":\"" + prefix) != std::string::npos;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += t + "\n";
  return out;
}

std::string rowsText(const qex::check::Run& run) {
  std::string out;
  for (const auto& row : run.rows) out += row.name + " | " + row.detail + "\n";
  return out;
}

// The rehearsal run in this process against a demo exsim, without streams: its config.ini
// names the trusted authority by its full path, as the working folder is not this process's.
qex::check::Run rehearseHere(ExsimProcess& sim, const std::vector<std::string>& lineTexts,
                             qex::check::RehearseSettings settings = {}) {
  const std::string path = sim.dir() + "/config.ini";
  std::string config = testsupport::readFile(path);
  const std::string relative = "ca_file=sim-ca.pem";
  if (const size_t at = config.find(relative); at != std::string::npos) {
    config.replace(at, relative.size(), "ca_file=" + sim.caFile());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << config;
  }
  settings.configPath = path;
  settings.recordPath = sim.dir() + "/rehearsal.txt";
  settings.proveStreams = false;
  settings.lookupLimit = 3s;
  std::vector<qex::check::OrderLine> lines;
  for (const std::string& text : lineTexts) {
    auto line = qex::check::parseOrderLine(text);
    EXPECT_TRUE(line) << text;
    if (line) lines.push_back(*line);
  }
  return qex::check::runRehearsal(settings, lines);
}

// vexil --rehearse on a demo exsim, as a trader runs it: both markets ready, each order found
// by its client order id and closed with what it filled (spot: less the commission paid in
// BTC, on the step), nothing sent to /sapi or /dapi, the streams proven, the terminal unheard.
TEST(RehearseDemo, BothMarketsOpenFindAndCloseTheirOrders) {
  ExsimOptions opts;
  opts.streamRate = 10;
  opts.extraArgs = {"--demo"};
  ExsimProcess sim(opts);
  VexilProcess vexil(sim.dir(), {}, {"--rehearse"});
  const auto status = vexil.waitExit(170s);
  const std::string out = vexil.stdoutText();
  ASSERT_TRUE(status) << "still running:\n" << out;
  EXPECT_EQ(*status, 0) << out << vexil.stderrText();
  EXPECT_NE(out.find("S: ready"), std::string::npos) << out;
  EXPECT_NE(out.find("F: ready"), std::string::npos) << out;
  EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;

  const std::string journal = sim.journal();
  EXPECT_FALSE(anyRequestUnder(journal, "/sapi/")) << journal;
  EXPECT_FALSE(anyRequestUnder(journal, "/dapi/")) << journal;
  EXPECT_EQ(requestsOf(journal, "POST", "/api/v3/order"), 2u);
  EXPECT_EQ(requestsOf(journal, "POST", "/fapi/v1/order"), 2u);
  EXPECT_GE(requestsOf(journal, "GET", "/api/v3/order"), 2u);  // each order looked up
  EXPECT_GE(requestsOf(journal, "GET", "/fapi/v1/order"), 2u);

  // The closes: the spot one sells what the buy brought less its commission, on the step of
  // 0.00001; the futures one closes the whole fill.
  const std::vector<PlacedOrder> orders = placedOrders(sim);
  ASSERT_EQ(orders.size(), 4u);
  // Spot first: the buy, then its sale; then the futures long and its close.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"spot", "BUY"}, {"spot", "SELL"}, {"futures", "BUY"}, {"futures", "SELL"}};
  for (size_t i = 0; i < orders.size(); ++i) {
    EXPECT_EQ(std::make_pair(orders[i].book, orders[i].side), expected[i]) << i;
  }
  const double bought = orders[0].quantity;
  EXPECT_NEAR(orders[1].quantity, std::floor(bought * (1 - 0.001) / 0.00001 + 1e-9) * 0.00001,
              1e-12);
  EXPECT_LT(orders[1].quantity, bought);
  EXPECT_DOUBLE_EQ(orders[3].quantity, orders[2].quantity);
}

// The demo's failures and whose they are. An order is sent once and never again; a close goes
// only after a fill that is known, and one that fails names what is left open.
TEST(RehearseDemo, FaultsAreNamedAndNothingIsClosedBlind) {
  struct Case {
    const char* what;
    std::vector<std::string> exsimArgs;
    std::vector<std::string> faults;  // bodies of POST /_sim/fault
    const char* line;
    const char* verdict;  // the market's closing line starts so
    const char* orderPath;
    size_t orderPosts;  // POSTs of orderPath
    const char* left;   // a closing line naming what is left; "" for none
  };
  const std::vector<Case> cases = {
      {"a key of the other environment",
       {"--foreign-key"},
       {},
       "S,BTCUSDT,KD,0.001",
       "S: fails: your set-up (the key belongs to the other environment (demo keys work only on "
       "demo hosts))",
       "/api/v3/order",
       1,
       ""},
      {"one-way position mode",
       {"--one-way"},
       {},
       "F,BTCUSDT,KD,0.003",
       "F: fails: your set-up (one-way mode, -4061)",
       "/fapi/v1/order",
       0,
       ""},
      {"502 from the demo",
       {},
       {R"({"path":"/api/v3/order","action":"respond","status":502,"contentType":"text/html",)"
        R"("body":"<html><body>502 Bad Gateway</body></html>"})"},
       "S,BTCUSDT,KD,0.001",
       "S: fails: the exchange (the demo environment failed; try later)",
       "/api/v3/order",
       1,
       ""},
      {"-1109 from the demo",
       {},
       {R"({"path":"/fapi/v1/order","action":"respond","status":400,)"
        R"("body":"{\"code\":-1109,\"msg\":\"Invalid account.\"}"})"},
       "F,BTCUSDT,KD,0.003",
       "F: fails: the exchange (the demo environment failed; try later)",
       "/fapi/v1/order",
       1,
       ""},
      {"-1109 on a read, twice (the read is tried once more, then judged the demo's)",
       {},
       {R"({"path":"/fapi/v2/account","action":"respond","status":400,"count":2,)"
        R"("body":"{\"code\":-1109,\"msg\":\"Invalid account.\"}"})"},
       "F,BTCUSDT,KD,0.003",
       "F: fails: the exchange (the demo environment failed; try later)",
       "/fapi/v1/order",
       2,
       ""},
      {"an open whose outcome stays unknown",
       {},
       {R"({"path":"/fapi/v1/order","action":"drop","take":true,"match":{"side":"BUY"}})",
        R"({"path":"/fapi/v1/order","action":"respond","status":503,"count":100,)"
        R"("body":"{\"code\":-1001,\"msg\":\"Internal error.\"}"})"},
       "F,BTCUSDT,KD,0.003",
       "F: fails: the exchange (the order's outcome is unknown)",
       "/fapi/v1/order",
       1,
       "the outcome of F,BTCUSDT,KD,0.003 on the demo account is unknown: look at its orders "
       "and positions on the demo site"},
      {"a close refused",
       {},
       {R"({"path":"/fapi/v1/order","action":"respond","status":400,"match":{"side":"SELL"},)"
        R"("body":"{\"code\":-2019,\"msg\":\"Margin is insufficient.\"}"})"},
       "F,BTCUSDT,KD,0.003",
       "F: fails: your set-up (refused by the exchange)",
       "/fapi/v1/order",
       2,
       "a LONG of 0.003 BTCUSDT is open on the demo account: close it on the demo site"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExsimOptions opts;
    opts.extraArgs = {"--demo"};
    for (const std::string& arg : c.exsimArgs) opts.extraArgs.push_back(arg);
    ExsimProcess sim(opts);
    for (const std::string& fault : c.faults) sim.control("POST", "/_sim/fault", fault);
    const qex::check::Run run = rehearseHere(sim, {c.line});
    const std::string closing = joined(run.closing);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(closing.rfind(c.verdict, 0), 0u) << closing << rowsText(run);
    EXPECT_EQ(requestsOf(sim.journal(), "POST", c.orderPath), c.orderPosts) << sim.journal();
    if (*c.left != '\0') {
      EXPECT_EQ(run.closing.back(), c.left) << closing;
    } else {
      EXPECT_EQ(closing.find("on the demo account"), std::string::npos) << closing;
    }
  }
}

// [endpoints] lines that name production hosts (copied from an old file, say) keep the demo
// rehearsal's orders from going anywhere: no order request is even attempted.
TEST(RehearseDemo, OrdersGoOnlyToDemoAddresses) {
  testsupport::TempDir dir("rehearse-demo-hosts");
  const std::string config = dir.path() + "/config.ini";
  std::ofstream(config, std::ios::binary)
      << "[config]\napikey=" << std::string(64, 'a') << "\nsecretkey="
      << testkeys::ed25519Body("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff")
      << "\n[endpoints]\nenvironment=demo\nspot=https://api.binance.com\n"
         "futures=https://fapi.binance.com\n";
  std::vector<std::string> attempted;
  qex::check::RehearseSettings settings;
  settings.configPath = config;
  settings.recordPath = dir.path() + "/rehearsal.txt";
  settings.proveStreams = false;
  // Nothing leaves this test: each request is recorded and refused before it is sent.
  settings.requestHook = [&attempted](std::string_view method, const std::string& url) {
    attempted.push_back(std::string(method) + " " + url);
    return std::optional<std::string>("refused by the test");
  };
  std::vector<qex::check::OrderLine> lines = {*qex::check::parseOrderLine("S,BTCUSDT,KD,0.001"),
                                              *qex::check::parseOrderLine("F,BTCUSDT,KD,0.003")};
  const qex::check::Run run = qex::check::runRehearsal(settings, lines);
  const std::string rows = rowsText(run);
  EXPECT_NE(rows.find("not run: [endpoints] spot= names api.binance.com, which is not a demo "
                      "address"),
            std::string::npos)
      << rows;
  EXPECT_NE(rows.find("not run: [endpoints] futures= names fapi.binance.com, which is not a demo "
                      "address"),
            std::string::npos)
      << rows;
  EXPECT_FALSE(attempted.empty());  // the queries were tried, and refused here
  for (const std::string& request : attempted) {
    EXPECT_EQ(request.find("/api/v3/order"), std::string::npos) << request;
    EXPECT_EQ(request.find("/fapi/v1/order"), std::string::npos) << request;
    EXPECT_EQ(request.find("/sapi/"), std::string::npos) << request;
  }
  EXPECT_EQ(run.status, 1);
}

// The USD-M demo streams have no settled address: each known one is tried in turn, the first
// that delivers is proven and named for config.ini, which is left alone.
TEST(RehearseDemo, UsdMStreamsAreTriedAtEachKnownAddress) {
  ExsimOptions opts;
  opts.streamRate = 10;
  opts.extraArgs = {"--demo"};
  ExsimProcess sim(opts);
  const std::string path = sim.dir() + "/config.ini";
  std::string config = testsupport::readFile(path);
  const std::regex futuresStream("futures_stream=[^\n]*\n");
  config = std::regex_replace(config, futuresStream, "");
  const std::string relative = "ca_file=sim-ca.pem";
  config.replace(config.find(relative), relative.size(), "ca_file=" + sim.caFile());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << config;

  const std::string host = "wss://127.0.0.1:" + std::to_string(sim.port());
  testsupport::RefusingPort refusing;
  const std::string closed = "wss://127.0.0.1:" + std::to_string(refusing.port());
  qex::check::RehearseSettings settings;
  settings.demoFuturesStreams = {closed + "/market", host + "/futures/market"};
  settings.configPath = path;
  settings.recordPath = sim.dir() + "/rehearsal.txt";
  const qex::check::Run run =
      qex::check::runRehearsal(settings, {*qex::check::parseOrderLine("F,BTCUSDT,KD,0.003")});
  const std::string rows = rowsText(run);
  EXPECT_NE(rows.find("USD-M streams | " + host + "/futures/market delivered a first event (" +
                      closed + "/market did not)"),
            std::string::npos)
      << rows;
  bool hinted = false;
  for (const auto& row : run.rows) {
    hinted |= row.hint == "add futures_stream=" + host +
                              "/futures/market to [endpoints] of "
                              "config.ini";
  }
  EXPECT_TRUE(hinted) << rows;
  EXPECT_EQ(testsupport::readFile(path), config);
  EXPECT_NE(joined(run.closing).find("F: ready"), std::string::npos) << joined(run.closing) << rows;
}

}  // namespace
