// vexil's start-up: log, configuration, exchange clients, probe, clock messages,
// scheduler, then the window and its message loop on the calling (main) thread.
// After the login notice the terminal gets, in this order, a notice that the demo
// environment has no real funds (environment=demo) and a notice that the keys cannot sign
// (keyProblems: either key missing, misplaced or unreadable).
#pragma once

#include <cstdint>

namespace qex {

// Seconds by which the exchange's clock is ahead: its time in milliseconds with the
// milliseconds dropped, minus the local time in whole seconds.
int64_t clockDelta(int64_t serverMs, int64_t localSeconds);

// Runs the whole program; returns the process exit status.
int runVexil();

}  // namespace qex
