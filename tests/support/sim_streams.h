// The stream suites' one way of pointing vexil's stream addresses and trust at a running
// simulator: every family on its path there, the simulator's authority trusted.
#pragma once

#include "bridge/exchange/endpoints.h"
#include "tests/support/exsim_harness.h"

inline void useSimulatorStreams(qex::exchange::Endpoints& endpoints, const ExsimProcess& sim) {
  endpoints.spotStream = sim.streamBase() + "/spot";
  endpoints.futuresStream = sim.streamBase() + "/futures/market";
  endpoints.deliveryStream = sim.streamBase() + "/delivery";
  endpoints.caFile = sim.caFile();
}
