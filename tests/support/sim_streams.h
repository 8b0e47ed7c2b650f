// The stream suites' one way of pointing vexil's stream addresses and trust at a running
// simulator (every family on its path there, the simulator's authority trusted), and of
// sharing one simulator across a suite.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "bridge/exchange/endpoints.h"
#include "tests/support/exsim_harness.h"

// A number the simulator's control answer gives for `key`; -1 when it gives none.
inline long controlNumber(const std::string& answer, const std::string& key) {
  const auto at = answer.find("\"" + key + "\":");
  return at == std::string::npos ? -1 : std::stol(answer.substr(at + key.size() + 3));
}

inline void useSimulatorStreams(qex::exchange::Endpoints& endpoints, const ExsimProcess& sim) {
  endpoints.spotStream = sim.streamBase() + "/spot";
  endpoints.futuresStream = sim.streamBase() + "/futures/market";
  endpoints.deliveryStream = sim.streamBase() + "/delivery";
  endpoints.caFile = sim.caFile();
}

// One simulator for a whole suite: started before its first test, stopped after its last.
// A suite that wants other options hides SetUpTestSuite with one that calls start().
template <class Base = ::testing::Test>
class SimulatorSuite : public Base {
 protected:
  static void SetUpTestSuite() { start(ExsimOptions{}); }
  static void TearDownTestSuite() { sim.reset(); }
  static void start(ExsimOptions options) {
    sim = std::make_unique<ExsimProcess>(std::move(options));
  }

  static inline std::unique_ptr<ExsimProcess> sim;
};
