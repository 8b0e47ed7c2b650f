// The spine end to end: the real vexil, the exchange simulator and a terminal stand-in,
// over the desktop stand-in and TLS on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "bridge/config/config.h"
#include "desktop/desktop.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/scoped_desktop.h"
#include "tests/support/terminal_standin.h"
#include "tests/support/vexil_process.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::VexilProcess;

std::vector<std::string> withoutPolls(const std::vector<std::string>& all) {
  std::vector<std::string> out;
  for (const auto& m : all) {
    if (m != "CTP#getorder") out.push_back(m);
  }
  return out;
}

class SpineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktopScope_ = std::make_unique<ScopedDesktop>();
    exsim_ = std::make_unique<ExsimProcess>();
  }
  void TearDown() override {
    vexil_.reset();
    terminal_.reset();
    exsim_.reset();
    desktopScope_.reset();
  }
  void startTerminal() { terminal_ = std::make_unique<TerminalStandin>(); }
  void startVexil(std::map<std::string, std::string> env = {}) {
    vexil_ = std::make_unique<VexilProcess>(exsim_->dir(), std::move(env));
  }
  // Waits until vexil's own window is up (start-up done).
  void waitReady() {
    ASSERT_TRUE(vexil_->waitForOutput("timezone info =", 30s)) << vexil_->stdoutText();
    // The window comes a moment after the last start-up line.
    auto desk = desktop::openDesktop();
    testsupport::waitUntil([&] { return desk->findWindow("vexil_title") != 0; }, 15s, 50ms);
    ASSERT_NE(desk->findWindow("vexil_title"), 0u);
  }
  std::optional<std::string> await(std::string_view prefix, size_t from = 0,
                                   std::chrono::milliseconds t = 20s) {
    return terminal_->waitForPrefix(prefix, t, from);
  }

  std::unique_ptr<ScopedDesktop> desktopScope_;
  std::unique_ptr<ExsimProcess> exsim_;
  std::unique_ptr<TerminalStandin> terminal_;
  std::unique_ptr<VexilProcess> vexil_;
};

TEST_F(SpineTest, StartUpMessagesArriveInOrder) {
  // What an earlier start in the same folder left in debug.log is gone after this one.
  std::ofstream(exsim_->dir() + "/debug.log") << "a line of an earlier run\n";
  startTerminal();
  startVexil({{"TZ", "UTC-8"}});
  ASSERT_TRUE(await("CTP#TIMEOFFSET="));
  const auto msgs = withoutPolls(terminal_->messages());
  ASSERT_GE(msgs.size(), 5u);
  EXPECT_TRUE(std::regex_match(msgs[0], std::regex(R"(CTP#WEIGHTUSED=\d+)"))) << msgs[0];
  EXPECT_EQ(msgs[1], "CTP#MSG=币安登录成功！");
  EXPECT_TRUE(std::regex_match(msgs[2], std::regex(R"(CTP#WEIGHTUSED=\d+)"))) << msgs[2];
  EXPECT_TRUE(std::regex_match(msgs[3], std::regex(R"(CTP#TIMEDELTA=-?\d+)"))) << msgs[3];
  EXPECT_EQ(msgs[4], "CTP#TIMEOFFSET=28800");
  // The log carries the same lines, with the prefix, in debug.log too.
  // The scheduler's first line comes from its own thread, at any point of the start-up.
  ASSERT_TRUE(vexil_->waitForOutput("开始执行定时器...", 10s));
  const std::string log = testsupport::readFile(exsim_->dir() + "/debug.log");
  EXPECT_NE(log.find("timezone info = 28800"), std::string::npos);
  EXPECT_NE(log.find("登录成功 "), std::string::npos);
  EXPECT_NE(log.find("开始执行定时器..."), std::string::npos);
  EXPECT_EQ(log.find("an earlier run"), std::string::npos) << log;
}

// Keys that cannot sign, and the demo environment, are told to the terminal right after the
// login notice (the demo first), and said on the console and in debug.log; start-up goes on,
// since market data needs no key.
TEST_F(SpineTest, StartUpNoticesForTheDemoAndKeysThatCannotSign) {
  const std::string path = exsim_->dir() + "/config.ini";
  const std::string original = testsupport::readFile(path);
  const std::string demoNotice = "CTP#MSG=当前为币安模拟交易环境（demo），没有真实资金";
  const std::string keysNotice =
      "CTP#MSG=API密钥无法使用：下单、账户查询、零钱转换和划转都会失败，请运行 vexil --check";
  const std::string refused =
      ": orders, account snapshots, dust conversion and transfers will be refused; run vexil "
      "--check";
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> notices;  // after the login notice, in order
    std::string line;                  // on the console and in debug.log
  } cases[] = {
      {"demo with an empty apikey",
       qex::withConfigValue(original, "apikey", "", "\n") + "environment=demo\n",
       {demoNotice, keysNotice},
       "apikey in [config] is empty" + refused},
      {"keys in a misspelt section",
       "[confg]" + original.substr(original.find('\n')),
       {keysNotice},
       "apikey= is in [confg] (line 2): it belongs in [config]" + refused},
      {"a secretkey that is no private key",
       qex::withConfigValue(original, "secretkey", "bm90IGEga2V5", "\n"),
       {keysNotice},
       "secretkey in [config] is not a usable private key (cannot read the PKCS#8 private key)" +
           refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.config;
    startTerminal();
    startVexil();
    ASSERT_TRUE(await("CTP#TIMEOFFSET=")) << vexil_->stdoutText();
    const auto msgs = withoutPolls(terminal_->messages());
    ASSERT_GE(msgs.size(), 2 + c.notices.size());
    EXPECT_EQ(msgs[1], "CTP#MSG=币安登录成功！");
    for (size_t i = 0; i < c.notices.size(); ++i) EXPECT_EQ(msgs[2 + i], c.notices[i]);
    EXPECT_EQ(msgs[2 + c.notices.size()].rfind("CTP#MSG=", 0), std::string::npos);
    EXPECT_NE(vexil_->stdoutText().find(c.line), std::string::npos) << vexil_->stdoutText();
    EXPECT_NE(testsupport::readFile(exsim_->dir() + "/debug.log").find(c.line), std::string::npos);
    vexil_.reset();
    terminal_.reset();
  }
}

TEST_F(SpineTest, ZoneWestOfUtcAndClockAhead) {
  exsim_->control("POST", "/_sim/clock", R"({"offsetMs":3700})");
  startTerminal();
  startVexil({{"TZ", "EST5"}});
  auto offset = await("CTP#TIMEOFFSET=");
  ASSERT_TRUE(offset);
  EXPECT_EQ(*offset, "CTP#TIMEOFFSET=-18000");
  auto delta = await("CTP#TIMEDELTA=");
  ASSERT_TRUE(delta);
  // 3.7 s ahead: 3 or 4 whole seconds depending on where the local clock stands when the
  // answer arrives (the rounding itself: ClockDelta in hostlink_tests).
  EXPECT_TRUE(*delta == "CTP#TIMEDELTA=3" || *delta == "CTP#TIMEDELTA=4") << *delta;
}

// Kline history through the real vexil carries bar times in the local zone of its process.
TEST_F(SpineTest, KlineBarTimesFollowTheLocalZone) {
  // Two hours back, in the middle of an hour: vexil asks up to its own clock, which is later.
  const int64_t hour = 3600 * 1000;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  exsim_->control("POST", "/_sim/clock",
                  "{\"pinMs\":" + std::to_string((now / hour - 2) * hour + hour / 2) + "}");
  struct Case {
    const char* tz;
    int64_t offset;
  } cases[] = {{"UTC-8", 28800}, {"EST5", -18000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    vexil_.reset();
    terminal_.reset();
    startTerminal();
    startVexil({{"TZ", c.tz}});
    waitReady();
    // The newest bar is still forming and is left out, so three klines give two records.
    // Compared against the simulator's own page; its clock is pinned, so no hour turns over
    // in between.
    const std::string page =
        exsim_->control("GET", "/api/v3/klines?symbol=ETHUSDT&interval=1h&limit=3");
    std::regex closeTimes(R"(\[(\d+),"[^"]*","[^"]*","[^"]*","[^"]*","[^"]*",(\d+),)");
    std::vector<int64_t> expected;
    for (std::sregex_iterator it(page.begin(), page.end(), closeTimes), end; it != end; ++it) {
      expected.push_back(std::stoll((*it)[2]) / 1000 + c.offset + 1);
    }
    ASSERT_EQ(expected.size(), 3u) << page;
    const size_t mark = terminal_->messages().size();
    terminal_->sendCommand("KLINE,IM,ETHUSDT,1h,3");
    auto reply = await("CTP#KLINE=", mark);
    ASSERT_TRUE(reply) << vexil_->stdoutText();
    std::regex record(R"(;IM_ETHUSDT,60,(-?\d+),[^;]*)");
    std::vector<int64_t> bars;
    for (std::sregex_iterator it(reply->begin(), reply->end(), record), end; it != end; ++it) {
      bars.push_back(std::stoll((*it)[1]));
    }
    ASSERT_EQ(bars.size(), 2u) << *reply;
    EXPECT_EQ(bars[0], expected[0]);
    EXPECT_EQ(bars[1], expected[1]);
  }
}

// A start-up that fails says why on the console (the reader's text, no line feed after it)
// and in debug.log, so a console window that closed with the process leaves the reason
// behind. None of these files reaches the exchange: vexil stops before any request.
TEST(SpineConfig, AFailedStartSaysWhyOnTheConsoleAndInTheLog) {
  ScopedDesktop desk;
  struct Case {
    const char* name;
    const char* config;  // nullptr: no config.ini
    const char* printed;
  } cases[] = {
      {"no config.ini", nullptr, "Fail to read file: open config.ini: No such file or directory"},
      {"not INI", "[config\napikey=a\nsecretkey=b\n",
       "Fail to read file: config.ini: syntax error on line 1"},
      {"a misspelt environment in a section spelt another way",
       "[config]\napikey=a\nsecretkey=b\n[Endpoints]\nenviroment=demo\n",
       "Fail to read file: config.ini: line 5: [endpoints] has no key enviroment (that section "
       "decides where orders go, so vexil stops); its keys: environment, spot, futures, "
       "delivery, spot_stream, futures_stream, delivery_stream, ca_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const testsupport::TempDir work("vexil-failed-start");
    const std::string& dir = work.path();
    if (c.config != nullptr) std::ofstream(dir + "/config.ini", std::ios::binary) << c.config;
    VexilProcess vexil(dir);
    auto status = vexil.waitExit(20s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_EQ(vexil.stdoutText(), c.printed);
    const std::string log = testsupport::readFile(dir + "/debug.log");
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(std::string(": ") + c.printed + "\n"), std::string::npos) << log;
  }
}

// A 2048-bit RSA key body (about 1,600 characters on one line) starts vexil, and the
// simulator, holding only the RSA public key, accepts its signed requests.
TEST(SpineRsa, RsaKeyStartsAndSignsAcceptedRequests) {
  ScopedDesktop desktopScope;
  ExsimOptions rsa;
  rsa.rsa = true;
  ExsimProcess exsim(rsa);
  ASSERT_GE(exsim.configValue("secretkey").size(), 1500u);
  TerminalStandin terminal;
  VexilProcess vexil(exsim.dir());
  ASSERT_TRUE(terminal.waitForPrefix("CTP#TIMEOFFSET=", 30s)) << vexil.stdoutText();
  ASSERT_TRUE(vexil.waitForOutput("timezone info =", 30s)) << vexil.stdoutText();
  ASSERT_TRUE(terminal.waitForVexil(30s)) << vexil.stdoutText();
  exsim.control("POST", "/_sim/journal/clear");
  const size_t mark = terminal.messages().size();
  ASSERT_TRUE(terminal.sendCommand("SPOTACT"));
  auto reply = terminal.waitForPrefix("CTP#SpotACCOUNT=", 30s, mark);
  ASSERT_TRUE(reply) << vexil.stdoutText();
  const std::string journal = exsim.journal();
  const size_t call = journal.find("\"path\":\"/api/v3/account\"");
  ASSERT_NE(call, std::string::npos) << journal;
  const size_t status = journal.find("\"status\":", call);
  ASSERT_NE(status, std::string::npos) << journal;
  EXPECT_EQ(journal.substr(status, 12), "\"status\":200") << journal;
  EXPECT_NE(reply->find("\"balances\""), std::string::npos) << *reply;
}

// A probe answer that arrives but holds no klines is a failed probe; a debug.log that cannot
// be opened is reported by a line in the log's format on the error stream, then the file and
// the reason; a stream attempt file that cannot be written is named with its reason. Start-up
// goes on.
TEST_F(SpineTest, UnreadableProbeAndUnopenableLogFile) {
  std::filesystem::create_directory(exsim_->dir() + "/debug.log");
  std::filesystem::create_directory(exsim_->dir() + "/stream-attempts.txt");
  exsim_->control("POST", "/_sim/fault",
                  R"({"path":"/api/v3/klines","count":1,"action":"respond","status":200,)"
                  R"("body":"{\"code\":0,\"msg\":\"maintenance\"}"})");
  startTerminal();
  startVexil();
  ASSERT_TRUE(await("CTP#TIMEOFFSET="));
  EXPECT_TRUE(std::regex_search(
      vexil_->stderrText(),
      std::regex(
          R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log\.cpp:\d+: logfile open/create error\n)")))
      << vexil_->stderrText();
  EXPECT_TRUE(std::regex_search(vexil_->stderrText(),
                                std::regex(R"(log\.cpp:\d+: the log goes to the console only: )"
                                           R"([^\n]*debug\.log[^\n]*: [^\n]+\n)")))
      << vexil_->stderrText();
  EXPECT_TRUE(
      std::regex_search(vexil_->stdoutText(),
                        std::regex(R"(stream connection attempts are not kept for the next start: )"
                                   R"([^\n]*stream-attempts\.txt[^\n]*\n)")))
      << vexil_->stdoutText();
  EXPECT_TRUE(
      std::regex_search(vexil_->stdoutText(),
                        std::regex(R"(startup\.cpp:\d+: error, invalid kline answer: [^\n]+\n)")))
      << vexil_->stdoutText();
  EXPECT_EQ(vexil_->stdoutText().find("登录成功"), std::string::npos);
  EXPECT_TRUE(await("CTP#MSG=币安登录成功！", 0, 5s));
}

TEST_F(SpineTest, ServerTimeFailureEndsWithErrorAndNonZeroStatus) {
  exsim_->control("POST", "/_sim/fault",
                  R"({"path":"/api/v3/time","count":1,"action":"respond","status":500,)"
                  R"("body":"<html>down</html>","contentType":"text/html"})");
  startTerminal();
  startVexil();
  auto status = vexil_->waitExit(30s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(vexil_->stdoutText().find("error, <APIError> rsp=<html>down</html>"), std::string::npos)
      << vexil_->stdoutText();
  // The login notice still went out before the end; no clock messages did.
  EXPECT_TRUE(await("CTP#MSG=币安登录成功！", 0, 5s));
  for (const auto& m : terminal_->messages()) EXPECT_NE(m.rfind("CTP#TIMEDELTA=", 0), 0u);
}

TEST_F(SpineTest, WeightGateClosesAtOneThousandAndAPingReopensIt) {
  startTerminal();
  startVexil();
  waitReady();
  // The weight reported holds until the minute's end: the dropped commands must come before.
  testsupport::waitForRoomInMinute(std::chrono::seconds(25));
  exsim_->control("POST", "/_sim/weight", R"({"value":"1000"})");
  size_t mark = terminal_->messages().size();
  terminal_->sendCommand("SPOTPING");
  ASSERT_TRUE(await("CTP#WEIGHTUSED=1000", mark));
  mark = terminal_->messages().size();
  terminal_->sendCommand("SPOTACT");
  terminal_->sendCommand("WSPRICE,");
  // vexil logs each command as it takes it; a reply would follow before the next cycle's
  // first poll. Both were taken and dropped.
  ASSERT_TRUE(vexil_->waitForOutput("cmd from host is: WSPRICE,\n", 30s));
  EXPECT_NE(vexil_->stdoutText().find("cmd from host is: SPOTACT\n"), std::string::npos);
  const size_t taken = terminal_->messages().size();
  ASSERT_TRUE(await("CTP#getorder", taken));
  const auto after = terminal_->messages();
  for (size_t i = mark; i < after.size(); ++i) {
    const auto& m = after[i];
    EXPECT_NE(m.rfind("CTP#SpotACCOUNT=", 0), 0u) << m;
    EXPECT_NE(m.rfind("CTP#MSG=", 0), 0u) << m;
  }
  exsim_->control("POST", "/_sim/weight", R"({"value":"999"})");
  terminal_->sendCommand("SPOTPING");
  ASSERT_TRUE(await("CTP#WEIGHTUSED=999", mark));
  mark = terminal_->messages().size();
  terminal_->sendCommand("SPOTACT");
  EXPECT_TRUE(await("CTP#SpotACCOUNT=", mark));
}

// Seven commands wait when a cycle begins (the terminal holds vexil's first poll until
// they are queued): five are answered in that cycle, two in the next.
TEST_F(SpineTest, AtMostFiveQueriesPerCycle) {
  startTerminal();
  startVexil();
  waitReady();
  terminal_->holdPolls();
  ASSERT_TRUE(terminal_->waitPollHeld(30s));
  const size_t mark = terminal_->messages().size();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(terminal_->sendCommand("WSPRICE,"));
  terminal_->releasePolls();
  ASSERT_TRUE(terminal_->waitFor(
      [&](const std::vector<std::string>& all) {
        return std::count(all.begin() + mark, all.end(), "CTP#MSG=Websocket Price successfully") ==
               7;
      },
      30s));
  // The replies of one cycle come after its ten polls; the polls of the next separate them.
  const auto all = terminal_->messages();
  std::vector<int> bursts;
  bool inBurst = false;
  for (size_t i = mark; i < all.size(); ++i) {
    if (all[i] == "CTP#MSG=Websocket Price successfully") {
      if (!inBurst) bursts.push_back(0);
      inBurst = true;
      ++bursts.back();
    } else if (all[i] == "CTP#getorder") {
      inBurst = false;
    }
  }
  EXPECT_EQ(bursts, (std::vector<int>{5, 2}));
}

TEST_F(SpineTest, NoTerminalWindowThenTheTerminalComesAndGoesAndComesBack) {
  startVexil();
  waitReady();
  EXPECT_TRUE(vexil_->waitForOutput("未找到窗口句柄", 10s));
  EXPECT_TRUE(vexil_->running());

  startTerminal();
  ASSERT_TRUE(await("CTP#getorder"));
  terminal_->close();
  terminal_.reset();
  // vexil finds the window gone at its next send.
  auto missing = [&] { return vexil_->outputCount("未找到窗口句柄"); };
  const size_t before = missing();
  testsupport::waitUntil([&] { return missing() != before; }, 30s, 50ms);
  ASSERT_GT(missing(), before);
  // A new terminal window (a new handle under the same title) is found again.
  startTerminal();
  EXPECT_TRUE(await("CTP#getorder"));
  terminal_->sendCommand("WSPRICE,");
  EXPECT_TRUE(await("CTP#MSG=Websocket Price successfully"));
}

TEST_F(SpineTest, ClosingTheWindowLeavesTheConsoleWaitingForANumber) {
  startTerminal();
  startVexil();
  waitReady();
  auto desk = desktop::openDesktop();
  desktop::Handle vexilWindow = 0;
  testsupport::waitUntil([&] { return (vexilWindow = desk->findWindow("vexil_title")) != 0; }, 10s,
                         100ms);
  ASSERT_NE(vexilWindow, 0u);
  EXPECT_TRUE(desk->closeWindow(vexilWindow));
  testsupport::waitUntil([&] { return desk->findWindow("vexil_title") == 0; }, 10s, 50ms);
  EXPECT_EQ(desk->findWindow("vexil_title"), 0u);
  EXPECT_TRUE(vexil_->running());
  vexil_->writeStdin("42\n");
  auto status = vexil_->waitExit(10s);
  ASSERT_TRUE(status);
  // Under AddressSanitizer a leak found at this normal end makes the status non-zero.
  EXPECT_EQ(*status, 0) << vexil_->stderrText();
  EXPECT_NE(vexil_->stdoutText().find("你输入的是：42\n"), std::string::npos);
}

}  // namespace
