#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop.h"
#include "sim/terminal/format.h"
#include "sim/terminal/script.h"
#include "tests/support/wait.h"

using namespace std::chrono_literals;
using termsim::StepKind;

// ------------------------------------------------------------------ text helpers

TEST(Fold, ShortTextsStayWhole) {
  const std::string t(300, 'x');
  EXPECT_EQ(termsim::fold(t), t);
}

TEST(Fold, LongTextsKeepTheirStartAndSayTheirLength) {
  const std::string t = "CTP#KLINE=" + std::string(990, 'k');
  const std::string f = termsim::fold(t);
  EXPECT_EQ(f, t.substr(0, 200) + " … (1000 bytes)");
}

TEST(Fold, NeverCutsAChineseCharacterInTwo) {
  // "币" is three bytes; 199 ASCII bytes put the 200-byte cut inside it.
  const std::string t = std::string(199, 'a') + "币安登录成功" + std::string(400, 'b');
  const std::string f = termsim::fold(t);
  EXPECT_EQ(f.substr(0, 199), std::string(199, 'a'));
  EXPECT_EQ(f.substr(199, 6), " … (");
}

TEST(PrettyJson, IndentsNestedValuesAndLeavesStringsAlone) {
  auto p = termsim::prettyJson(R"({"a":[1,{"b":"x,{y}:\"z"}],"e":{},"f":[]})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*p,
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": \"x,{y}:\\\"z\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": []\n"
            "}");
}

TEST(PrettyJson, RefusesWhatIsNotOneWellBracketedValue) {
  for (const char* bad :
       {"", "plain text", "{\"a\":1", "{\"a\":1]}", "{} {}", "[1]x", "{\"a\":\"open}"}) {
    EXPECT_FALSE(termsim::prettyJson(bad).has_value()) << bad;
  }
}

TEST(Display, PrettyPrintsSnapshotsOnlyOnRequest) {
  const std::string snap = R"(CTP#SpotACCOUNT={"balances":[{"asset":"BTC"}]})";
  EXPECT_EQ(termsim::display(snap, false), snap);
  const std::string p = termsim::display(snap, true);
  EXPECT_EQ(p.rfind("CTP#SpotACCOUNT= (", 0), 0u) << p;
  EXPECT_NE(p.find("\n      \"asset\": \"BTC\"\n"), std::string::npos) << p;
}

TEST(ParseStep, ReadsEveryKindOfLine) {
  struct Case {
    const char* line;
    StepKind kind;
    const char* text;
    double seconds;
  };
  const Case cases[] = {
      {"", StepKind::Nothing, "", 0},
      {"   # a comment", StepKind::Nothing, "", 0},
      {"KLINE,S,BTCUSDT,1m,20\r", StepKind::Send, "KLINE,S,BTCUSDT,1m,20", 0},
      {"send wait", StepKind::Send, "wait", 0},
      {"order S,BTCUSDT,KD,0.001,1,a%F,ETHUSDT,KK,1,2,b", StepKind::Order,
       "S,BTCUSDT,KD,0.001,1,a%F,ETHUSDT,KK,1,2,b", 0},
      {"wait 0.25", StepKind::Wait, "", 0.25},
      {"expect CTP#KLINE=", StepKind::Expect, "CTP#KLINE=", termsim::kDefaultExpectSeconds},
      {"expect CTP#MSG=币安登录成功！ 30", StepKind::Expect, "CTP#MSG=币安登录成功！", 30},
      {"expect \"CTP#MSG=S_BTCUSDT:Spot 买入成功!OrderID: \" 5", StepKind::Expect,
       "CTP#MSG=S_BTCUSDT:Spot 买入成功!OrderID: ", 5},
      {"fail-on 失败", StepKind::FailOn, "失败", 0},
      {"fail-on \"error in\"", StepKind::FailOn, "error in", 0},
      {"quit", StepKind::Quit, "", 0},
  };
  for (const auto& c : cases) {
    auto s = termsim::parseStep(c.line);
    ASSERT_TRUE(s.ok()) << c.line << ": " << s.error();
    EXPECT_EQ(s->kind, c.kind) << c.line;
    EXPECT_EQ(s->text, c.text) << c.line;
    EXPECT_DOUBLE_EQ(s->seconds, c.seconds) << c.line;
  }
}

TEST(ParseStep, RejectsMalformedKeywordLines) {
  for (const char* bad : {"wait", "wait soon", "wait -1", "order", "expect", "expect \"unclosed 3",
                          "expect CTP#X= later", "send", "fail-on"}) {
    EXPECT_FALSE(termsim::parseStep(bad).ok()) << bad;
  }
}

// ------------------------------------------------------------------ the program

namespace {

// A private desktop folder for the test process and the termsim it starts.
class PrivateDesktop {
 public:
  PrivateDesktop() {
    char tmpl[] = "/tmp/termsim-test-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (d == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = d;
    ::setenv("QEX_DESKTOP", path_.c_str(), 1);
  }
  ~PrivateDesktop() {
    ::unsetenv("QEX_DESKTOP");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Plays vexil's side: a window titled "vexil_title" that records what it receives, and
// sends to the terminal's window.
class FakeVexil {
 public:
  FakeVexil() : desk_(desktop::openDesktop()) {
    thread_ = std::thread([this] {
      auto proc = [this](desktop::Handle h, uint32_t msg, uintptr_t w, intptr_t l) -> intptr_t {
        if (msg == desktop::kWmCopyData && l != 0) {
          const auto* cd = reinterpret_cast<const desktop::CopyData*>(l);
          std::string text(static_cast<const char*>(cd->lpData), cd->cbData);
          text = text.substr(0, text.find('\0'));
          {
            std::lock_guard<std::mutex> lock(mu_);
            received_.push_back(text);
          }
          cv_.notify_all();
          return 1;
        }
        if (msg == desktop::kWmDestroy) {
          desk_->postQuitMessage(0);
          return 0;
        }
        return desk_->defWindowProc(h, msg, w, l);
      };
      bool ok = desk_->registerClass("vexil", proc).ok();
      if (ok) {
        auto h = desk_->createWindow("vexil", "vexil_title", 400, 300);
        ok = h.ok();
        if (ok) hwnd_ = *h;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        ready_ = true;
      }
      cv_.notify_all();
      if (ok) desk_->runMessageLoop();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return ready_; });
    if (hwnd_ == 0) throw std::runtime_error("fake vexil window not created");
  }
  ~FakeVexil() {
    desk_->closeWindow(hwnd_);
    thread_.join();
  }

  std::vector<std::string> received() const {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }

  bool waitForText(const std::string& prefix, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& t : received_) {
        if (t.rfind(prefix, 0) == 0) return true;
      }
      return false;
    });
  }

  // Waits for the terminal's window, then sends it a text; false when it never appears.
  bool toTerminal(const std::string& text, std::chrono::milliseconds wait = 10s) {
    desktop::Handle h = 0;
    if (!testsupport::waitUntil(
            [&] { return (h = desk_->findWindow("Quillmarsh_InfoWindow")) != 0; }, wait)) {
      return false;
    }
    auto r = desk_->sendCopyData(h, 0, 0, text.c_str(), static_cast<uint32_t>(text.size() + 1));
    return r.ok();
  }

 private:
  std::unique_ptr<desktop::Desktop> desk_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
  bool ready_ = false;
  desktop::Handle hwnd_ = 0;
};

struct TermsimRun {
  int status = -1;
  std::string output;
};

// Runs termsim on a script (written to the desktop folder) and collects all it prints.
TermsimRun runTermsim(const PrivateDesktop& d, const std::string& script,
                      const std::string& args = "") {
  const std::string path = d.path() + "/test.script";
  std::ofstream(path) << script;
  const std::string cmd = std::string(TERMSIM_PATH) + " --script " + path + " " + args + " 2>&1";
  TermsimRun run;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) run.output.append(buf, n);
  const int st = ::pclose(p);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

class TermsimProgram : public ::testing::Test {
 protected:
  PrivateDesktop desktop_;
};

}  // namespace

TEST_F(TermsimProgram, SendsCommandsAndMeetsExpectationsOnTheReplies) {
  FakeVexil vexil;
  std::thread side([&] {
    vexil.toTerminal("CTP#MSG=币安登录成功！");
    if (vexil.waitForText("KLINE,", 20s))
      vexil.toTerminal("CTP#KLINE=;S_BTCUSDT,1,60,1,2,0.5,1.5,10");
  });
  const TermsimRun r = runTermsim(desktop_,
                                  "# the login first\n"
                                  "expect CTP#MSG=币安登录成功！ 20\n"
                                  "KLINE,S,BTCUSDT,1m,20\n"
                                  "expect CTP#KLINE=;S_BTCUSDT 20\n"
                                  "quit\n"
                                  "SPOTACT\n");
  side.join();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(vexil.received(), std::vector<std::string>{"KLINE,S,BTCUSDT,1m,20"});
  // Received texts are printed whole with a time stamp, Chinese intact.
  EXPECT_NE(r.output.find(" CTP#MSG=币安登录成功！\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(" CTP#KLINE=;S_BTCUSDT,1,60,1,2,0.5,1.5,10\n"), std::string::npos);
  EXPECT_NE(r.output.find("2 of 2 answered"), std::string::npos) << r.output;
}

TEST_F(TermsimProgram, AnswersAPollWithTheQueuedBatchFromInsideItsHandler) {
  FakeVexil vexil;
  std::atomic<bool> insidePoll{false};
  std::atomic<bool> lateBatch{false};
  std::thread side([&] {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    size_t seen = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      const size_t before = vexil.received().size();
      if (before != seen) lateBatch = true;  // something came in between two polls
      if (!vexil.toTerminal("CTP#getorder", 0ms)) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      const auto after = vexil.received();
      seen = after.size();
      if (after.size() > before && after.back().rfind("CTP#Order=", 0) == 0) {
        insidePoll = true;
        vexil.toTerminal("CTP#MSG=S_BTCUSDT:Spot 买入成功!OrderID: 28");
        vexil.toTerminal("CTP#orderfinished=7,x");
        return;
      }
      std::this_thread::sleep_for(30ms);
    }
  });
  const TermsimRun r = runTermsim(desktop_,
                                  "order S,BTCUSDT,KD,0.001,7,x\n"
                                  "expect \"CTP#MSG=S_BTCUSDT:Spot 买入成功!OrderID: \" 20\n"
                                  "expect CTP#orderfinished=7,x 20\n");
  side.join();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(insidePoll);
  EXPECT_FALSE(lateBatch);
  EXPECT_EQ(vexil.received(), std::vector<std::string>{"CTP#Order=S,BTCUSDT,KD,0.001,7,x"});
  // Polls are served quietly unless asked for.
  EXPECT_EQ(r.output.find(" CTP#getorder\n"), std::string::npos) << r.output;
}

TEST_F(TermsimProgram, AnUnmetExpectationFailsTheRunButTheScriptGoesOn) {
  FakeVexil vexil;
  const TermsimRun r = runTermsim(desktop_,
                                  "SPOTACT\n"
                                  "expect CTP#SpotACCOUNT= 0.5\n"
                                  "PAIRS\n");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_EQ(vexil.received(), (std::vector<std::string>{"SPOTACT", "PAIRS"}));
  EXPECT_NE(r.output.find("MISSING"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("0 of 1 answered"), std::string::npos) << r.output;
}

TEST_F(TermsimProgram, AFailureReplyEndsTheWaitingExpectAndOnlyThatOne) {
  FakeVexil vexil;
  std::thread side([&] {
    if (vexil.waitForText("CTP#Order=", 20s)) {
      vexil.toTerminal("CTP#MSG=市价买入失败 SBTCUSDT,<APIError> code=-2010, msg=no");
      vexil.toTerminal("CTP#orderfinished=1,a");
    }
  });
  std::thread poller([&] {
    for (int i = 0; i < 400 && vexil.received().empty(); ++i) {
      vexil.toTerminal("CTP#getorder", 0ms);
      std::this_thread::sleep_for(25ms);
    }
  });
  // Without the early end the first expect would wait its full minute and say MISSING.
  const TermsimRun r = runTermsim(desktop_,
                                  "fail-on 失败\n"
                                  "order S,BTCUSDT,KD,0.001,1,a\n"
                                  "expect \"CTP#MSG=S_BTCUSDT:Spot 买入成功\" 60\n"
                                  "expect CTP#orderfinished=1,a 60\n");
  side.join();
  poller.join();
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(
      r.output.find("FAILED: wanted \"CTP#MSG=S_BTCUSDT:Spot 买入成功\", got CTP#MSG=市价买入失败"),
      std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("MISSING"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("1 of 2 answered"), std::string::npos) << r.output;
}

TEST_F(TermsimProgram, ACommandWithNoVexilWindowIsReportedAsNotSent) {
  const TermsimRun r = runTermsim(desktop_, "SPOTACT\n", "--window-wait 0.3");
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("(not sent)"), std::string::npos) << r.output;
}

TEST_F(TermsimProgram, ABadScriptLineStopsBeforeAnythingIsSent) {
  FakeVexil vexil;
  const TermsimRun r = runTermsim(desktop_, "SPOTACT\nwait soon\n");
  EXPECT_EQ(r.status, 2) << r.output;
  EXPECT_NE(r.output.find("test.script:2:"), std::string::npos) << r.output;
  EXPECT_TRUE(vexil.received().empty());
}

TEST_F(TermsimProgram, FoldsLongRepliesAndIndentsSnapshotsOnRequest) {
  FakeVexil vexil;
  const std::string longReply = "CTP#KLINE=" + std::string(4990, '7');
  const std::string snapshot = R"(CTP#FutureAccount={"assets":[{"asset":"USDT"}]})";
  std::thread side([&] {
    if (vexil.waitForText("FUTUREACT", 20s)) {
      vexil.toTerminal(longReply);
      vexil.toTerminal(snapshot);
    }
  });
  const TermsimRun r = runTermsim(desktop_,
                                  "FUTUREACT\n"
                                  "expect CTP#KLINE= 20\n"
                                  "expect CTP#FutureAccount= 20\n",
                                  "--pretty");
  side.join();
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find(longReply.substr(0, 200) + " … (5000 bytes)\n"), std::string::npos);
  EXPECT_EQ(r.output.find(longReply), std::string::npos);
  EXPECT_NE(r.output.find("CTP#FutureAccount= (" + std::to_string(snapshot.size()) +
                          " bytes)\n{\n  \"assets\": [\n"),
            std::string::npos)
      << r.output;
}
