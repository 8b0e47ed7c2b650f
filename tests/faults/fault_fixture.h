// The real vexil between the exchange simulator and a terminal stand-in, with helpers to
// inject faults through the simulator's control interface and to check that vexil still
// serves afterwards.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/exsim_harness.h"
#include "tests/support/scoped_desktop.h"
#include "tests/support/sim_client.h"
#include "tests/support/terminal_standin.h"
#include "tests/support/vexil_process.h"
#include "tests/support/wait.h"

namespace faults {

using namespace std::chrono_literals;

using testsupport::waitUntil;
inline constexpr auto kSettle = 20s;  // how long vexil may take to notice a fault
inline constexpr auto kPoll = 50ms;

// One aggregate trade as the exchange streams it.
inline std::string trade(const std::string& symbol, const std::string& price) {
  return R"({"e":"aggTrade","E":1700000000000,"s":")" + symbol + R"(","a":5,"p":")" + price +
         R"(","q":"0.010","f":1,"l":1,"T":1700000000000,"m":false,"M":true})";
}

class VexilFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<ScopedDesktop>();
    exsim_ = std::make_unique<ExsimProcess>(simOptions());
  }
  void TearDown() override {
    vexil_.reset();
    terminal_.reset();
    exsim_.reset();
    desktop_.reset();
  }
  virtual ExsimOptions simOptions() { return {}; }

  void startTerminal() { terminal_ = std::make_unique<TerminalStandin>(); }
  void startVexil() {
    vexil_ = std::make_unique<testsupport::VexilProcess>(exsim_->dir());
    ASSERT_TRUE(vexil_->waitForOutput("timezone info =", 30s)) << vexil_->stdoutText();
    // Its window comes after that line; a command sent before it would be lost.
    if (terminal_) {
      ASSERT_TRUE(terminal_->waitForVexil(30s)) << vexil_->stdoutText();
    }
  }
  void startAll() {
    startTerminal();
    startVexil();
  }

  // One fault on the next `count` requests of a path (fields as the control interface has them).
  void fault(const std::string& path, const std::string& action, const std::string& extra = "",
             int count = 1) {
    std::string body = "{\"path\":" + jsonText(path) + ",\"count\":" + std::to_string(count) +
                       ",\"action\":\"" + action + "\"";
    if (!extra.empty()) body += "," + extra;
    body += "}";
    exsim_->control("POST", "/_sim/fault", body);
  }

  // Acts on every open connection of a stream; the number acted on.
  int stream(const std::string& path, const std::string& action, const std::string& data = "") {
    return exsim_->streamAction(path, action, data);
  }
  bool waitStreamOpen(const std::string& path) {
    return waitUntil([&] { return stream(path, "ping", "probe") >= 1; }, 30s, kPoll);
  }

  size_t mark() const { return terminal_->messages().size(); }
  std::optional<std::string> await(std::string_view prefix, size_t from,
                                   std::chrono::milliseconds t = 30s) {
    return terminal_->waitForPrefix(prefix, t, from);
  }

  // The process is alive and a fresh query still gets its answer.
  void expectStillServing() {
    ASSERT_TRUE(vexil_->running()) << vexil_->stdoutText();
    const size_t from = mark();
    ASSERT_TRUE(terminal_->sendCommand("PRICE,S_ETHUSDT"));
    EXPECT_TRUE(await("CTPPRICE=;S_ETHUSDT,", from, 30s)) << vexil_->stdoutText();
    EXPECT_TRUE(vexil_->running());
  }

  std::unique_ptr<ScopedDesktop> desktop_;
  std::unique_ptr<ExsimProcess> exsim_;
  std::unique_ptr<TerminalStandin> terminal_;
  std::unique_ptr<testsupport::VexilProcess> vexil_;
};

}  // namespace faults
