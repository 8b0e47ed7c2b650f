// `vexil --check` run as a trader runs it: the real vexil binary against exsim over TLS,
// with the simulator told to refuse the way a badly set-up account is refused.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "bridge/check/check.h"
#include "bridge/config/config.h"
#include "common/text.h"
#include "tests/support/check_table.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/refusing_port.h"
#include "tests/support/scoped_desktop.h"
#include "tests/support/terminal_standin.h"
#include "tests/support/test_keys.h"
#include "tests/support/vexil_process.h"

namespace {

using namespace std::chrono_literals;
using testsupport::VexilProcess;

const char* const kRowNames[] = {
    "config.ini",
    "working folder",
    "order mode",
    "stream form",
    "API key",
    "private key",
    "spot REST",
    "futures REST",
    "delivery REST",
    "spot account",
    "cross margin account",
    "isolated margin account",
    "futures account",
    "delivery account",
    "key permissions",
    "hedge mode",
    "spot price stream",
    "futures price stream",
    "delivery price stream",
    "terminal window",
};

struct Printed {
  std::string verdict;
  std::string detail;
  std::string hint;
};

// The rows of the printed table by name; indented lines below a row carry the rest of its
// detail, then its hint ("hint: "), each joined back into one text.
std::map<std::string, Printed> parseTable(const std::string& out) {
  std::map<std::string, Printed> rows;
  std::istringstream in(out);
  std::string line;
  Printed* last = nullptr;
  std::string* continued = nullptr;
  while (std::getline(in, line)) {
    if (last != nullptr && line.rfind(" ", 0) == 0) {
      const std::string text = line.substr(line.find_first_not_of(' '));
      if (text.rfind("hint: ", 0) == 0) {
        last->hint = text.substr(6);
        continued = &last->hint;
      } else if (continued != nullptr) {
        *continued += " " + text;
      }
      continue;
    }
    last = nullptr;
    for (const char* name : kRowNames) {
      const std::string n = name;
      if (line.rfind(n + "  ", 0) != 0) continue;
      std::istringstream fields(line.substr(n.size()));
      Printed p;
      fields >> p.verdict;
      std::getline(fields, p.detail);
      p.detail.erase(0, p.detail.find_first_not_of(' '));
      last = &(rows[n] = p);
      continued = &last->detail;
    }
  }
  return rows;
}

void expectWithin100Columns(const std::string& out) {
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto columns = std::count_if(line.begin(), line.end(), [](char c) {
      return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    EXPECT_LE(columns, 100) << line;
  }
}

struct CheckRun {
  int status = -1;
  std::string out;
  std::map<std::string, Printed> rows;
};

CheckRun runCheck(const std::string& dir, std::vector<std::string> args = {"--check"}) {
  VexilProcess vexil(dir, {}, std::move(args));
  auto status = vexil.waitExit(180s);
  CheckRun run;
  run.out = vexil.stdoutText() + vexil.stderrText();
  EXPECT_TRUE(status) << "still running:\n" << run.out;
  run.status = status.value_or(-1);
  run.rows = parseTable(vexil.stdoutText());
  return run;
}

struct Expect {
  const char* row;
  const char* verdict;
  const char* detail;  // a piece of the detail; "" for any
  const char* hint;    // a piece of the hint; "" for none expected
};

struct RefusalCase {
  const char* name;
  const char* refuse;     // body of POST /_sim/refuse
  int64_t clockOffsetMs;  // the exchange's clock ahead of ours
  int exitStatus;
  std::vector<Expect> expect;
  const char* closing = "";  // a piece of the closing line; "" for any
};

const char* const kNotEnabled = "not enabled for this account";

const std::vector<RefusalCase> kRefusalCases = {
    {"all well",
     "{}",
     0,
     0,
     {{"config.ini", "ok", "endpoints from [endpoints]", ""},
      {"order mode", "info", "default: ten polls per one-second cycle", ""},
      {"stream form", "info", "up to 200 streams per connection", ""},
      {"API key", "ok", "64 characters", ""},
      {"private key", "ok", "Ed25519", ""},
      {"working folder", "ok",
       "debug.log, stream-attempts.txt, rehearsal.txt, --keygen's: writable", ""},
      {"spot REST", "ok", "reachable in", ""},
      {"futures REST", "ok", "reachable in", ""},
      {"delivery REST", "ok", "reachable in", ""},
      {"spot account", "ok", "accepted", ""},
      {"cross margin account", "ok", "accepted", ""},
      {"isolated margin account", "ok", "accepted", ""},
      {"futures account", "ok", "accepted", ""},
      {"delivery account", "ok", "accepted", ""},
      {"key permissions", "ok",
       "trading, futures and universal transfer permitted; withdrawals off", ""},
      {"hedge mode", "ok", "hedge mode (dualSidePosition true)", ""},
      // The shared form the streams use, USD-M on its routed path.
      {"spot price stream", "ok", "/spot/stream?streams=btcusdt@aggTrade: first event", ""},
      {"futures price stream", "ok", "/futures/market/stream?streams=btcusdt@aggTrade: first event",
       ""},
      {"delivery price stream", "ok", "/delivery/stream?streams=btcusd_perp@aggTrade: first event",
       ""},
      {"terminal window", "info", "\"Quillmarsh_InfoWindow\" present", ""}},
     "\n\nAll checks passed.\n"},
    {"key unknown to the exchange",
     R"({"key":"unknown-key"})",
     0,
     1,
     {{"spot REST", "ok", "", ""},
      {"spot account", "FAIL",
       "<APIError> code=-2015, msg=Invalid API-key, IP, or permissions for action.", "IP address"},
      // Without spot accepted, -2015 elsewhere is the same key problem, not a kind off: said
      // once, where it first shows.
      {"futures account", "FAIL", "same cause as spot account", ""},
      {"cross margin account", "FAIL", "same cause as spot account", ""},
      {"spot price stream", "ok", "", ""}}},
    {"signature of another key",
     R"({"key":"bad-signature"})",
     0,
     1,
     {{"private key", "ok", "", ""},
      {"spot account", "FAIL",
       "<APIError> code=-1022, msg=Signature for this request is not valid.", "secretkey"},
      {"isolated margin account", "FAIL", "same cause as spot account", ""},
      {"delivery account", "FAIL", "same cause as spot account", ""}}},
    {"clock 30 s behind the exchange",
     "{}",
     30000,
     1,
     {{"spot REST", "WARN", "behind the exchange", "synchronise"},
      {"delivery REST", "WARN", "same cause as spot REST", ""},
      {"spot account", "FAIL", "same cause as spot REST", ""},
      {"futures account", "FAIL", "same cause as spot REST", ""}}},
    {"clock 30 s ahead of the exchange",
     "{}",
     -30000,
     1,
     {{"spot REST", "WARN", "ahead of the exchange", "synchronise"},
      {"futures REST", "WARN", "same cause as spot REST", ""},
      {"cross margin account", "FAIL", "same cause as spot REST", ""}}},
    {"margin and futures not enabled",
     R"({"disabled":["margin","isolated","futures","delivery"]})",
     0,
     0,
     {{"spot account", "ok", "accepted", ""},
      {"cross margin account", "WARN", "code=-3003, msg=Margin account does not exist.",
       "(ISOMARGIN2SPOTDUST goes through cross margin)"},
      {"isolated margin account", "WARN", "code=-11001", kNotEnabled},
      {"futures account", "WARN", "code=-2015", kNotEnabled},
      {"delivery account", "WARN", "code=-2015", kNotEnabled}}},
    // A key that may trade nowhere fails the check (exit status 1), though each row only
    // warns; the futures rows name the missing permission, not an account not enabled.
    {"key without trading, futures or transfer, and able to withdraw",
     R"({"withhold":["trading","futures","transfer"],"withdrawals":true})",
     0,
     1,
     {{"spot account", "ok", "accepted", ""},
      {"key permissions", "WARN",
       "lacks spot and margin trading (S, CM and IM orders will be refused); futures (F and D "
       "orders, FUTUREACT and DELEVERYACT will be refused); universal transfer "
       "(CROSSMARGIN2SPOTDUST and ISOMARGIN2SPOTDUST will be refused); may withdraw: vexil "
       "never withdraws",
       "turn withdrawals off"},
      {"futures account", "WARN",
       "refused, as the key lacks the futures permission (key permissions row): <APIError> "
       "code=-2015",
       "enable futures for this key"},
      {"hedge mode", "WARN", "code=-2015", "not read"}},
     "\nNo market can trade: orders on S, CM, IM, F and D will be refused; follow the hints"},
    {"only universal transfer missing",
     R"({"withhold":["transfer"]})",
     0,
     0,
     {{"key permissions", "WARN",
       "lacks universal transfer (CROSSMARGIN2SPOTDUST and ISOMARGIN2SPOTDUST will be refused)",
       "enable the missing permissions"},
      {"hedge mode", "ok", "", ""}}},
    {"one-way position mode",
     R"({"oneWay":true})",
     0,
     0,
     {{"key permissions", "ok", "", ""},
      {"hedge mode", "WARN",
       "one-way mode (dualSidePosition false): every F and D order sends positionSide LONG or "
       "SHORT and will be refused with -4061",
       "switch the futures position mode to hedge mode"}}},
    {"only futures not enabled",
     R"({"disabled":["futures"]})",
     0,
     0,
     {{"cross margin account", "ok", "accepted", ""},
      {"futures account", "WARN", "code=-2015", kNotEnabled},
      {"delivery account", "ok", "accepted", ""}},
     "warning(s); orders on F will be refused: see the hints above."},
};

// One simulator serves every case; each case sets its refusals and clock, runs the check
// and compares the rows named and the exit status.
TEST(Check, SimulatorRefusalsShowInTheirRowsAndTheExitStatus) {
  ScopedDesktop desk;
  TerminalStandin terminal;
  ExsimOptions opts;
  opts.streamRate = 10;
  ExsimProcess sim(opts);
  for (const auto& c : kRefusalCases) {
    SCOPED_TRACE(c.name);
    sim.reset();
    sim.control("POST", "/_sim/refuse", c.refuse);
    sim.control("POST", "/_sim/clock", "{\"offsetMs\":" + std::to_string(c.clockOffsetMs) + "}");
    const CheckRun run = runCheck(sim.dir());
    EXPECT_EQ(run.status, c.exitStatus) << run.out;
    for (const auto& e : c.expect) {
      SCOPED_TRACE(e.row);
      auto it = run.rows.find(e.row);
      ASSERT_NE(it, run.rows.end()) << run.out;
      EXPECT_EQ(it->second.verdict, e.verdict) << run.out;
      EXPECT_NE(
          testsupport::withoutBlanks(it->second.detail).find(testsupport::withoutBlanks(e.detail)),
          std::string::npos)
          << it->second.detail;
      if (*e.hint != '\0') {
        EXPECT_NE(it->second.hint.find(e.hint), std::string::npos) << run.out;
      } else {
        EXPECT_EQ(it->second.hint, "") << run.out;
      }
    }
    if (c.clockOffsetMs != 0) {
      // The exchange's time is set against the middle of the round trip, so the estimate may
      // miss the offset by half a round trip (a few ms on a loaded machine), never by seconds.
      const std::string& detail = run.rows.at("spot REST").detail;
      const size_t at = detail.find("local clock ");
      ASSERT_NE(at, std::string::npos) << detail;
      const double seconds = std::stod(detail.substr(at + 12));
      EXPECT_NEAR(seconds, std::abs(c.clockOffsetMs) / 1000.0, 0.5) << detail;
    }
    EXPECT_NE(testsupport::joinedCheckTable(run.out).find(c.closing), std::string::npos) << run.out;
    // One screen when all is well; never wider than 100 columns.
    if (std::string(c.closing).find("All checks passed") != std::string::npos) {
      EXPECT_LE(std::count(run.out.begin(), run.out.end(), '\n'), 30) << run.out;
    }
    expectWithin100Columns(run.out);
    // Only reads reached the exchange: no order, transfer or conversion.
    EXPECT_EQ(sim.journal().find("\"method\":\"POST\""), std::string::npos);
    // A row per check, always, and nothing sent to the terminal.
    EXPECT_EQ(run.rows.size(), std::size(kRowNames)) << run.out;
  }
  EXPECT_TRUE(terminal.messages().empty()) << terminal.messages().front();
}

// Refusals given on exsim's command line are where it starts from, and a reset keeps them.
TEST(Check, SimulatorCommandLineRefusalsOutlastAReset) {
  ScopedDesktop desk;
  ExsimOptions opts;
  opts.streamRate = 10;
  opts.extraArgs = {"--refuse",        "bad-signature",     "--disable",
                    "margin,delivery", "--clock-offset-ms", "-3000"};
  ExsimProcess sim(opts);
  sim.reset();
  CheckRun run = runCheck(sim.dir());
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_EQ(run.rows["spot REST"].verdict, "WARN") << run.out;
  EXPECT_NE(run.rows["spot account"].detail.find("code=-1022"), std::string::npos) << run.out;
  // The signature is refused before the account kind is looked at: one cause.
  EXPECT_EQ(run.rows["delivery account"].detail, "same cause as spot account") << run.out;
  sim.control("POST", "/_sim/refuse", "{}");
  sim.control("POST", "/_sim/clock", R"({"offsetMs":0})");
  run = runCheck(sim.dir());
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.rows["cross margin account"].verdict, "ok") << run.out;
}

// A config.ini whose every address is the closed port at host, with a well-formed key the
// check accepts (nothing verifies its signatures) and any further sections after it.
std::string unreachableConfig(const std::string& host, const std::string& more = "") {
  const std::string secret =
      testkeys::ed25519Body("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  return "[config]\napikey=" + std::string(64, 'k') + "\nsecretkey=" + secret +
         "\n[endpoints]\nspot=https://" + host + "\nfutures=https://" + host +
         "\ndelivery=https://" + host + "\nspot_stream=wss://" + host +
         "/spot\nfutures_stream=wss://" + host + "/futures\ndelivery_stream=wss://" + host +
         "/delivery\n" + more;
}

// The order mode row: the fast mode with its interval, or a refused setting as a warning
// that the default pacing stays (the exit status is the other rows' affair).
TEST(Check, OrderModeRowNamesTheFastModeOrARefusedSetting) {
  ScopedDesktop desk;
  testsupport::RefusingPort closed;
  const std::string host = "127.0.0.1:" + std::to_string(closed.port());
  const testsupport::TempDir dirScope("vexil-check-order-mode");
  const std::string dir = dirScope.path();
  for (const auto& [value, verdict, detail] :
       {std::tuple{"20", "info", "fast ([orders] fast_poll_ms=20): one poll every 20 ms"},
        std::tuple{"4", "WARN",
                   "default: ten polls per one-second cycle; [orders] "
                   "fast_poll_ms=4 refused"}}) {
    SCOPED_TRACE(value);
    std::ofstream(dir + "/config.ini")
        << unreachableConfig(host, "[orders]\nfast_poll_ms=" + std::string(value) + "\n");
    CheckRun run = runCheck(dir);
    EXPECT_EQ(run.rows["order mode"].verdict, verdict) << run.out;
    EXPECT_NE(run.rows["order mode"].detail.find(detail), std::string::npos) << run.out;
  }
}

// The stream form row: the streams per connection, one per connection, or a refused setting
// as a warning that the default stays; the stream rows prove the form named.
TEST(Check, StreamFormRowNamesPerConnection) {
  ScopedDesktop desk;
  ExsimOptions opts;
  opts.streamRate = 10;
  ExsimProcess sim(opts);
  const std::string config = testsupport::readFile(sim.dir() + "/config.ini");
  for (const auto& [value, verdict, detail, stream] :
       {std::tuple{"3", "info", "up to 3 streams per connection", "/spot/stream?streams="},
        std::tuple{"1", "info", "1 stream per connection", "/spot/ws/btcusdt@aggTrade"},
        std::tuple{"1025", "WARN", "[streams] per_connection=1025 is not a whole number",
                   "/spot/stream?streams="}}) {
    SCOPED_TRACE(value);
    std::ofstream(sim.dir() + "/config.ini", std::ios::trunc)
        << config << "[streams]\nper_connection=" << value << "\n";
    CheckRun run = runCheck(sim.dir());
    EXPECT_EQ(run.rows["stream form"].verdict, verdict) << run.out;
    EXPECT_NE(run.rows["stream form"].detail.find(detail), std::string::npos) << run.out;
    EXPECT_EQ(run.rows["spot price stream"].verdict, "ok") << run.out;
    EXPECT_NE(run.rows["spot price stream"].detail.find(stream), std::string::npos) << run.out;
  }
}

TEST(Check, UnreachableExchangeFailsEveryNetworkRow) {
  ScopedDesktop desk;
  testsupport::RefusingPort closed;
  const std::string host = "127.0.0.1:" + std::to_string(closed.port());
  const testsupport::TempDir dirScope("vexil-check-unreachable");
  const std::string dir = dirScope.path();
  std::ofstream(dir + "/config.ini") << unreachableConfig(host);
  CheckRun run = runCheck(dir);
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_EQ(run.rows.size(), std::size(kRowNames)) << run.out;
  EXPECT_EQ(run.rows["private key"].verdict, "ok") << run.out;
  // One cause, named once: the first row says what and what to do, the others refer to it.
  EXPECT_EQ(run.rows["spot REST"].verdict, "FAIL");
  EXPECT_NE(run.rows["spot REST"].detail.find(host), std::string::npos) << run.out;
  EXPECT_NE(run.rows["spot REST"].hint.find("no answer"), std::string::npos) << run.out;
  // libcurl's wording that repeats itself is said once.
  EXPECT_EQ(run.rows["spot REST"].detail.find("Couldn't connect to server"),
            run.rows["spot REST"].detail.rfind("Couldn't connect to server"))
      << run.out;
  for (const char* row : {"futures REST", "delivery REST", "spot price stream",
                          "futures price stream", "delivery price stream"}) {
    SCOPED_TRACE(row);
    EXPECT_EQ(run.rows[row].verdict, "FAIL");
    EXPECT_EQ(run.rows[row].detail, "same cause as spot REST") << run.out;
    EXPECT_EQ(run.rows[row].hint, "") << run.out;
  }
  size_t hints = 0;
  for (size_t at = run.out.find("hint: "); at != std::string::npos;
       at = run.out.find("hint: ", at + 1)) {
    ++hints;
  }
  EXPECT_LE(hints, 2u) << run.out;  // the network's, and the terminal window's
  for (const char* row : {"spot account", "cross margin account", "delivery account",
                          "key permissions", "hedge mode"}) {
    EXPECT_EQ(run.rows[row].verdict, "skip") << row;
  }
  EXPECT_EQ(run.rows["terminal window"].detail, "\"Quillmarsh_InfoWindow\" not found");
  EXPECT_NE(run.out.find("check(s) failed"), std::string::npos) << run.out;
  expectWithin100Columns(run.out);
}

// Names in any case are read as start-up reads them; a key vexil does not know is a warning
// row of its own, and the table still fits 100 columns.
TEST(Check, NamesInAnyCaseAndAnUnknownKeyAsAWarningRow) {
  ScopedDesktop desk;
  const std::string secret =
      testkeys::ed25519Body("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  testsupport::RefusingPort closed;
  const std::string host = "127.0.0.1:" + std::to_string(closed.port());
  const testsupport::TempDir dirScope("vexil-check-names");
  const std::string dir = dirScope.path();
  std::ofstream(dir + "/config.ini")
      << "[Config]\nAPIKEY=" << std::string(64, 'k') << "\nSecretKey=" << secret
      << "\n[ENDPOINTS]\nSpot=https://" << host << "\nFutures=https://" << host
      << "\nDelivery=https://" << host << "\nspot_STREAM=wss://" << host
      << "/spot\nfutures_stream=wss://" << host << "/futures\ndelivery_stream=wss://" << host
      << "/delivery\n[orders]\nfastpoll_ms=20\n";
  CheckRun run = runCheck(dir);
  EXPECT_EQ(run.rows["API key"].verdict, "ok") << run.out;
  EXPECT_EQ(run.rows["private key"].verdict, "ok") << run.out;
  EXPECT_NE(run.rows["spot REST"].detail.find(host), std::string::npos) << run.out;
  const size_t row = run.out.find("\nunknown key ");
  ASSERT_NE(row, std::string::npos) << run.out;
  // The row with its wrapped lines joined again.
  const std::string printed =
      std::regex_replace(run.out.substr(row + 1, run.out.find("\norder mode", row) - row - 1),
                         std::regex("\n +"), " ");
  EXPECT_NE(printed.find("WARN"), std::string::npos) << printed;
  EXPECT_NE(printed.find("config.ini: line 12: [orders] has no key fastpoll_ms, so it is not read; "
                         "its keys: spot_broker_tag, futures_broker_tag, fast_poll_ms"),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("hint: correct the key's name"), std::string::npos) << printed;
  expectWithin100Columns(run.out);
}

// The key rows and the working folder say what is wrong without quoting the key: a strange
// character of apikey by position and name, keys outside [config] by their line, an
// unreadable secretkey without a doubled label, a folder where debug.log should be.
TEST(Check, KeyAndFolderRowsNameWhatIsWrongWithoutQuotingTheKey) {
  ScopedDesktop desk;
  testsupport::RefusingPort closed;
  const std::string host = "127.0.0.1:" + std::to_string(closed.port());
  const std::string good = unreachableConfig(host);
  const std::string apikey = "abcdefghi\xC2\xA0" + std::string(54, 'k');  // NO-BREAK SPACE
  struct Case {
    const char* name;
    std::string config;
    bool debugLogFolder;
    const char* row;
    const char* verdict;
    const char* detail;
  } cases[] = {
      {"a no-break space in apikey", qex::withConfigValue(good, "apikey", apikey, "\n"), false,
       "API key", "WARN", "not 64 letters and digits: character 10 is U+00A0 NO-BREAK SPACE"},
      {"keys in a misspelt section", "[confg]" + good.substr(good.find('\n')), false, "API key",
       "FAIL", "apikey= is in [confg] (line 2): it belongs in [config]"},
      {"keys in a misspelt section", "[confg]" + good.substr(good.find('\n')), false, "private key",
       "FAIL", "secretkey= is in [confg] (line 3): it belongs in [config]"},
      {"a secretkey that is no key", qex::withConfigValue(good, "secretkey", "bm90IGEga2V5", "\n"),
       false, "private key", "FAIL",
       "Ed25519 (secretkey under 200 characters): cannot read the PKCS#8 private key"},
      {"a folder named debug.log", good, true, "working folder", "FAIL",
       "debug.log is a folder: vexil writes a file of that name here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", " + c.row);
    const testsupport::TempDir dir("vexil-check-key-rows");
    std::ofstream(dir.file("config.ini"), std::ios::binary) << c.config;
    if (c.debugLogFolder) std::filesystem::create_directory(dir.file("debug.log"));
    CheckRun run = runCheck(dir.path());
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_EQ(run.rows[c.row].verdict, c.verdict) << run.out;
    EXPECT_NE(run.rows[c.row].detail.find(c.detail), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("private key: "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("abcdefghi"), std::string::npos) << run.out;
  }
}

TEST(CheckTable, LongAddressesBreakAfterTheirOwnSeparators) {
  const auto lines = qex::check::wrapText(
      "wss://stream.example.com:9443/stream?streams=btcusdt@aggTrade/ethusdt@aggTrade failed", 40);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "wss://stream.example.com:9443/stream?");
  EXPECT_EQ(lines[1], "streams=btcusdt@aggTrade/");
  EXPECT_EQ(lines[2], "ethusdt@aggTrade failed");
  // A word without a separator is still cut where the line ends.
  EXPECT_EQ(qex::check::wrapText(std::string(50, 'x'), 40).front(), std::string(40, 'x'));
}

// Without the simulator's authority its certificate is untrusted: the hint says so rather
// than blaming the network. A ca_file that is not there has a hint of its own.
TEST(Check, UntrustedCertificateGetsTheCertificateHint) {
  ScopedDesktop desk;
  ExsimOptions opts;
  opts.streamRate = 10;
  ExsimProcess sim(opts);
  std::string config = testsupport::readFile(sim.dir() + "/config.ini");
  config.erase(config.find("ca_file="));
  const testsupport::TempDir dirScope("vexil-check-untrusted");
  const std::string dir = dirScope.path();
  for (const auto& [caLine, detail, hint] :
       {std::tuple{"", "certificate", "certificate was not accepted"},
        std::tuple{"ca_file=missing-ca.pem\n", "missing-ca.pem",
                   "ca_file= in [endpoints] names missing-ca.pem, which is not there"}}) {
    SCOPED_TRACE(caLine);
    std::ofstream(dir + "/config.ini", std::ios::trunc) << config << caLine;
    CheckRun run = runCheck(dir);
    EXPECT_EQ(run.status, 1) << run.out;
    // The first row names the cause and what to do; every other row of that host, the
    // streams' included, refers to it.
    EXPECT_EQ(run.rows["spot REST"].verdict, "FAIL") << run.out;
    EXPECT_NE(run.rows["spot REST"].hint.find(hint), std::string::npos) << run.out;
    EXPECT_NE(qex::lowerAscii(run.rows["spot REST"].detail).find(detail), std::string::npos)
        << run.out;
    // libcurl's wording, less the SSH it also names.
    EXPECT_EQ(run.rows["spot REST"].detail.find("SSH"), std::string::npos) << run.out;
    for (const char* row : {"futures REST", "delivery REST", "spot price stream",
                            "futures price stream", "delivery price stream"}) {
      SCOPED_TRACE(row);
      EXPECT_EQ(run.rows[row].verdict, "FAIL") << run.out;
      EXPECT_EQ(run.rows[row].detail, "same cause as spot REST") << run.out;
    }
  }
  EXPECT_EQ(sim.journal(), "[]");
}

// A config still naming the bare USD-M stream root: the exchange accepts the connection there
// and sends no trade, so the futures row fails as opened-but-silent and names the address.
TEST(Check, LegacyFuturesStreamRootOpensButCarriesNothing) {
  ScopedDesktop desk;
  ExsimOptions opts;
  opts.streamRate = 10;
  ExsimProcess sim(opts);
  std::string config = testsupport::readFile(sim.dir() + "/config.ini");
  const std::string routed = sim.streamBase() + "/futures/market";
  ASSERT_NE(config.find("futures_stream=" + routed + "\n"), std::string::npos) << config;
  config.replace(config.find(routed), routed.size(), sim.streamBase() + "/futures");
  std::ofstream(sim.dir() + "/config.ini") << config;
  const CheckRun run = runCheck(sim.dir());
  EXPECT_EQ(run.status, 1) << run.out;
  const Printed& futures = run.rows.at("futures price stream");
  EXPECT_EQ(futures.verdict, "FAIL") << run.out;
  EXPECT_EQ(futures.detail.rfind(sim.streamBase() +
                                     "/futures/stream?streams=btcusdt@aggTrade: opened, but no "
                                     "event within",
                                 0),
            0u)
      << futures.detail;
  EXPECT_EQ(run.rows.at("spot price stream").verdict, "ok") << run.out;
  EXPECT_EQ(run.rows.at("delivery price stream").verdict, "ok") << run.out;
}

TEST(Check, MissingConfigIsTheOnlyRowAndLeavesNoLog) {
  const testsupport::TempDir dirScope("vexil-check-noconfig");
  const std::string dir = dirScope.path();
  CheckRun run = runCheck(dir);
  EXPECT_EQ(run.status, 1) << run.out;
  ASSERT_EQ(run.rows.size(), 1u) << run.out;
  EXPECT_EQ(run.rows["config.ini"].verdict, "FAIL");
  EXPECT_NE(run.rows["config.ini"].detail.find("cannot be read"), std::string::npos);
  EXPECT_NE(run.rows["config.ini"].hint.find("folder that holds config.ini"), std::string::npos);
  // The check is no start: the bridge's log of the last run stays as it was.
  EXPECT_FALSE(std::filesystem::exists(dir + "/debug.log"));
  // A config.ini.txt here is the file meant: the hint is the rename, not --keygen (which
  // would stop there too).
  std::ofstream(dir + "/config.ini.txt") << "[config]\n";
  run = runCheck(dir);
  EXPECT_NE(run.rows["config.ini"].hint.find("rename config.ini.txt to config.ini"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("--keygen"), std::string::npos) << run.out;
}

TEST(CommandLine, HelpListsTheOptionsAndAnUnknownOptionIsRefused) {
  const testsupport::TempDir dirScope("vexil-cli");
  const std::string dir = dirScope.path();
  const CheckRun help = runCheck(dir, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--check"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--help"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--keygen [--force]"), std::string::npos) << help.out;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--chek"},
                                               {"--check", "--check"},
                                               {"check"},
                                               {"--keygen", "--check"},
                                               {"--keygen", "--force", "--force"}}) {
    SCOPED_TRACE(args[0]);
    VexilProcess vexil(dir, {}, args);
    auto status = vexil.waitExit(60s);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 2);
    EXPECT_NE(vexil.stderrText().find("usage: vexil"), std::string::npos) << vexil.stderrText();
    EXPECT_EQ(vexil.stdoutText(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/debug.log"));
}

}  // namespace
