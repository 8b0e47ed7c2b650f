// The fast order mode end to end: the real vexil with [orders] fast_poll_ms, the exchange
// simulator and a terminal stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/desktop.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/scoped_desktop.h"
#include "tests/support/terminal_standin.h"
#include "tests/support/vexil_process.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using testsupport::VexilProcess;

class FastOrdersE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    desktopScope_ = std::make_unique<ScopedDesktop>();
    exsim_ = std::make_unique<ExsimProcess>();
    terminal_ = std::make_unique<TerminalStandin>();
  }
  void TearDown() override {
    vexil_.reset();
    terminal_.reset();
    exsim_.reset();
    desktopScope_.reset();
  }

  // Starts vexil with `[orders] fast_poll_ms=<value>` and waits for its window.
  void startVexil(const std::string& value) {
    std::ofstream(exsim_->dir() + "/config.ini", std::ios::app)
        << "\n[orders]\nfast_poll_ms=" << value << "\n";
    vexil_ = std::make_unique<VexilProcess>(exsim_->dir());
    ASSERT_TRUE(vexil_->waitForOutput("timezone info =", 30s)) << vexil_->stdoutText();
    auto desk = desktop::openDesktop();
    testsupport::waitUntil([&] { return desk->findWindow("vexil_title") != 0; }, 15s, 50ms);
    ASSERT_NE(desk->findWindow("vexil_title"), 0u);
  }
  std::string log() const { return testsupport::readFile(exsim_->dir() + "/debug.log"); }

  std::unique_ptr<ScopedDesktop> desktopScope_;
  std::unique_ptr<ExsimProcess> exsim_;
  std::unique_ptr<TerminalStandin> terminal_;
  std::unique_ptr<VexilProcess> vexil_;
};

// The terminal holds a poll: only the order task waits in it. A query command is still taken
// and reaches the exchange meanwhile; once the poll is answered, the next one brings the
// batch and the order is carried out.
TEST_F(FastOrdersE2E, AHeldPollHoldsOnlyTheOrders) {
  startVexil("20");
  EXPECT_NE(log().find("fast order mode: one order poll every 20 ms while idle"),
            std::string::npos);
  const size_t mark = terminal_->messages().size();
  terminal_->holdPolls();
  ASSERT_TRUE(terminal_->waitPollHeld(30s));
  ASSERT_TRUE(terminal_->sendCommand("SPOTACT"));
  EXPECT_TRUE(testsupport::waitUntil(
      [&] { return exsim_->journal().find("/api/v3/account") != std::string::npos; }, 30s, 50ms))
      << vexil_->stdoutText();
  EXPECT_TRUE(terminal_->waitPollHeld(0s)) << "the poll was let go early";
  terminal_->queueOrderBatch("CTP#Order=S,BTCUSDT,KD,0.001,7,x");
  terminal_->releasePolls();
  const auto result = terminal_->waitForPrefix("CTP#MSG=", 30s, mark);
  ASSERT_TRUE(result);
  EXPECT_NE(result->find("OrderID"), std::string::npos) << *result;
  EXPECT_TRUE(terminal_->waitForPrefix("CTP#orderfinished=7,x", 30s, mark));
  // The query's reply and the order's snapshot.
  EXPECT_TRUE(terminal_->waitFor(
      [](const std::vector<std::string>& all) {
        return std::count_if(all.begin(), all.end(), [](const std::string& m) {
                 return m.rfind("CTP#SpotACCOUNT=", 0) == 0;
               }) == 2;
      },
      30s));
}

// A value outside 5..1000 is refused in the log and the terminal's pacing stays: seven
// queries waiting when a cycle begins are answered five, then two, with exactly the ten polls
// of the second cycle between them.
TEST_F(FastOrdersE2E, ARefusedSettingKeepsTheDefaultPacing) {
  startVexil("4");
  EXPECT_NE(log().find("[orders] fast_poll_ms=4 refused: it must be a whole number of "
                       "milliseconds from 5 to 1000"),
            std::string::npos)
      << log();
  EXPECT_EQ(log().find("fast order mode"), std::string::npos);
  terminal_->holdPolls();
  ASSERT_TRUE(terminal_->waitPollHeld(30s));
  const size_t mark = terminal_->messages().size();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(terminal_->sendCommand("WSPRICE,"));
  terminal_->releasePolls();
  const std::string reply = "CTP#MSG=Websocket Price successfully";
  ASSERT_TRUE(terminal_->waitFor(
      [&](const std::vector<std::string>& all) {
        return std::count(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end(), reply) == 7;
      },
      30s));
  std::vector<std::string> seen;  // "R" for a reply, "P" for a poll
  const auto all = terminal_->messages();
  for (size_t i = mark; i < all.size(); ++i) {
    if (all[i] == reply) seen.push_back("R");
    if (all[i] == "CTP#getorder") seen.push_back("P");
  }
  const auto firstReply = std::find(seen.begin(), seen.end(), "R");
  const auto end = std::find(std::find(firstReply, seen.end(), "P"), seen.end(), "R");
  std::string pattern;
  for (auto it = firstReply; it != seen.end() && it <= end; ++it) pattern += *it;
  EXPECT_EQ(pattern, "RRRRR" + std::string(10, 'P') + "R");
}

}  // namespace
