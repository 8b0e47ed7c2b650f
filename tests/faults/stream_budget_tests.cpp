// A burst of subscriptions against an exchange that counts stream connection attempts: exsim
// refuses an upgrade beyond 250 spot attempts in 5 minutes with HTTP 429, as the exchange
// closes (and in the end bans) an address that opens too many. With a connection per stream
// and its default budget vexil makes exactly 250 attempts and the rest wait; a vexil whose
// budget exceeds the exchange's meets the refusals, which is what the budget exists to
// prevent. Shared, the same bursts take a connection per 200 streams and never come near.
#include <fstream>

#include "tests/faults/fault_fixture.h"
#include "tests/support/stream_forms.h"
#include "tests/support/temp_dir.h"

namespace faults {
namespace {

constexpr int kSymbols = 330;
constexpr int kExchangeBudget = 250;
// Runs at both connection forms (stream_forms.h).
class StreamBudgetTest : public VexilFaultTest, public ::testing::WithParamInterface<int> {
 protected:
  bool shared() const { return GetParam() > 1; }
  // The connection attempts `streams` spot streams asked for at once take.
  int attempts(int streams) const {
    return shared() ? (streams + GetParam() - 1) / GetParam() : streams;
  }
  // The form's [streams] section, appended to the folder's config.ini with `more` lines.
  void configure(const std::string& more = "") {
    std::ofstream(exsim_->dir() + "/config.ini", std::ios::app)
        << "\n[streams]\n"
        << more << testsupport::streamFormLine(GetParam());
  }

  ExsimOptions simOptions() override {
    ExsimOptions o;
    o.extraArgs = {"--stream-budget", std::to_string(kExchangeBudget) + "/300"};
    return o;
  }

  // The spot stream upgrades in the journal, of either form: {answered 101, refused 429}.
  std::pair<int, int> spotUpgrades() {
    const std::string journal = exsim_->journal();
    int opened = 0, refused = 0;
    const std::string head = "\"path\":\"/spot/";
    for (size_t at = journal.find(head); at != std::string::npos; at = journal.find(head, at + 1)) {
      const size_t status = journal.find("\"status\":", at);
      if (status == std::string::npos) break;
      const int code = std::stoi(journal.substr(status + 9, 3));
      opened += code == 101;
      refused += code == 429;
    }
    return {opened, refused};
  }

  // WSPRICE for `count` spot symbols named <prefix><n>USDT.
  static std::string command(int count = kSymbols, const std::string& prefix = "SYM") {
    std::string list = "WSPRICE,";
    for (int i = 0; i < count; ++i) list += "S_" + prefix + std::to_string(i) + "USDT;";
    return list;
  }

  size_t streamErrors() const {
    size_t n = 0;
    for (const auto& m : terminal_->messages()) n += m.rfind("CTP#WS_SPOT_PRICE_RE=", 0) == 0;
    return n;
  }
};

// A later answer to the terminal: whatever vexil was going to do with the streams before it,
// it has done.
void expectLaterAnswer(TerminalStandin& terminal) {
  const size_t from = terminal.messages().size();
  ASSERT_TRUE(terminal.sendCommand("PRICE,S_ETHUSDT"));
  EXPECT_TRUE(terminal.waitForPrefix("CTPPRICE=;S_ETHUSDT,", 30s, from));
}

TEST_P(StreamBudgetTest, ThreeHundredThirtySpotSymbolsStayWithinTheDefaultBudget) {
  configure();
  startAll();
  ASSERT_TRUE(terminal_->sendCommand(command()));
  ASSERT_TRUE(await("CTP#MSG=Websocket Price successfully", 0));
  const int opened = std::min(attempts(kSymbols), kExchangeBudget);
  ASSERT_TRUE(waitUntil([&] { return spotUpgrades().first == opened; }, 120s, 200ms))
      << spotUpgrades().first << " opened\n"
      << vexil_->stdoutText().substr(0, 2000);
  if (shared()) {
    ASSERT_TRUE(waitUntil(
        [&] { return vexil_->outputCount("订阅ws price 成功S_") == size_t(kSymbols); }, 60s, kPoll))
        << vexil_->stdoutText().substr(0, 2000);
  } else {
    ASSERT_TRUE(vexil_->waitForOutput(
        "WSPRICE: subscriptions waiting for the stream connection budget: 80 spot (budget 250 "
        "connection attempts per 5 min)",
        10s))
        << vexil_->stdoutText().substr(0, 2000);
  }
  // One per connection the other 80 wait their turn: no further attempt, no refusal, nothing
  // failed.
  expectLaterAnswer(*terminal_);
  EXPECT_EQ(spotUpgrades(), std::make_pair(opened, 0));
  EXPECT_EQ(streamErrors(), 0u);
  EXPECT_EQ(vexil_->outputCount("订阅失败"), 0u);
  EXPECT_EQ(vexil_->outputCount("订阅ws price 成功S_"),
            static_cast<size_t>(shared() ? kSymbols : kExchangeBudget));
  if (shared()) {
    EXPECT_EQ(vexil_->outputCount("waiting for the stream connection budget"), 0u);
  }
  expectStillServing();
}

// The same burst from a vexil allowed more than the exchange: one per connection, the
// attempts beyond 250 are refused with 429 and the terminal hears of every one; shared, the
// two attempts it takes are not.
TEST_P(StreamBudgetTest, ABudgetAboveTheExchangesMeetsRefusals) {
  configure("connect_budget=1000\n");
  startAll();
  ASSERT_TRUE(terminal_->sendCommand(command()));
  if (shared()) {
    ASSERT_TRUE(waitUntil(
        [&] { return vexil_->outputCount("订阅ws price 成功S_") == size_t(kSymbols); }, 60s, kPoll))
        << vexil_->stdoutText().substr(0, 2000);
    EXPECT_EQ(spotUpgrades(), std::make_pair(attempts(kSymbols), 0));
    EXPECT_EQ(streamErrors(), 0u);
    return;
  }
  ASSERT_TRUE(
      waitUntil([&] { return spotUpgrades().second == kSymbols - kExchangeBudget; }, 120s, 200ms))
      << spotUpgrades().second << " refused";
  EXPECT_EQ(spotUpgrades().first, kExchangeBudget);
  EXPECT_TRUE(
      waitUntil([&] { return streamErrors() == size_t(kSymbols - kExchangeBudget); }, 30s, kPoll));
  EXPECT_EQ(vexil_->outputCount("WSPRICE: subscriptions waiting"), 0u);
}

// Two vexils in one folder share one budget: each takes the attempt file's lock to count the
// other's attempts too. 250 spot symbols each, a connection per stream, an exchange that
// allows 300 attempts in 5 minutes: together they make 250 attempts (the default budget) and
// none is refused, where two budgets of their own would have made 500 and met 200 refusals.
TEST_P(StreamBudgetTest, TwoProcessesInOneFolderShareOneBudget) {
  exsim_.reset();
  {
    ExsimOptions o;
    o.extraArgs = {"--stream-budget", "300/300"};
    exsim_ = std::make_unique<ExsimProcess>(o);
  }
  configure();
  constexpr int kEach = 250;
  startAll();
  // The second vexil and its terminal on a desktop of their own (QEX_DESKTOP, while it lives).
  ScopedDesktop secondDesktop;
  TerminalStandin secondTerminal;
  // Its output goes to a folder of its own: both would write vexil.stdout in the shared one.
  testsupport::TempDir secondOutput{"second-vexil"};
  testsupport::VexilProcess second(exsim_->dir(), {}, {}, secondOutput.path());
  ASSERT_TRUE(second.waitForOutput("timezone info =", 30s)) << second.stdoutText();
  ASSERT_TRUE(secondTerminal.waitForVexil(30s)) << second.stdoutText();
  // Both bursts at once.
  ASSERT_TRUE(terminal_->sendCommand(command(kEach, "ONE")));
  ASSERT_TRUE(secondTerminal.sendCommand(command(kEach, "TWO")));
  // One per connection the two take the budget's 250 attempts; shared, 2 each.
  const int upgrades = shared() ? 2 * attempts(kEach) : kEach;
  ASSERT_TRUE(waitUntil([&] { return spotUpgrades().first >= upgrades; }, 120s, 200ms))
      << spotUpgrades().first << " opened\n"
      << vexil_->stdoutText().substr(0, 2000);
  // Later answers from both show that neither went on to attempt beyond the budget.
  for (auto* t : {terminal_.get(), &secondTerminal}) expectLaterAnswer(*t);
  EXPECT_EQ(spotUpgrades(), std::make_pair(upgrades, 0));
  const size_t opened =
      vexil_->outputCount("订阅ws price 成功S_") + second.outputCount("订阅ws price 成功S_");
  EXPECT_EQ(opened, static_cast<size_t>(shared() ? 2 * kEach : kEach));
  EXPECT_EQ(vexil_->outputCount("订阅失败") + second.outputCount("订阅失败"), 0u);
  EXPECT_EQ(vexil_->outputCount("counted by this process alone"), 0u) << vexil_->stdoutText();
  EXPECT_EQ(second.outputCount("counted by this process alone"), 0u) << second.stdoutText();
}

// A restart does not reset the budget: a vexil allowed as many spot attempts per 5 minutes as
// three streams take (three, or shared one) opens them, ends, and the next vexil in the same
// folder holds a fourth back (the exchange counts per address, not per run).
TEST_P(StreamBudgetTest, ARestartStillCountsTheAttemptsOfTheRunBefore) {
  const int budget = attempts(3);
  configure("connect_budget=" + std::to_string(budget) + "\n");
  startAll();
  ASSERT_TRUE(terminal_->sendCommand("WSPRICE,S_AAAUSDT;S_BBBUSDT;S_CCCUSDT"));
  ASSERT_TRUE(waitUntil([&] { return spotUpgrades().first == budget; }, 60s, 100ms));
  vexil_->kill();
  vexil_.reset();
  startVexil();
  ASSERT_TRUE(terminal_->sendCommand("WSPRICE,S_DDDUSDT"));
  ASSERT_TRUE(vexil_->waitForOutput(
      "WSPRICE: subscriptions waiting for the stream connection budget: 1 spot (budget " +
          std::to_string(budget) + " connection attempts per 5 min)",
      30s))
      << vexil_->stdoutText().substr(0, 2000);
  expectLaterAnswer(*terminal_);
  EXPECT_EQ(spotUpgrades(), std::make_pair(budget, 0));
  EXPECT_EQ(vexil_->outputCount("订阅ws price 成功S_DDDUSDT"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Forms, StreamBudgetTest, testsupport::kStreamForms,
                         testsupport::streamFormName);

}  // namespace
}  // namespace faults
