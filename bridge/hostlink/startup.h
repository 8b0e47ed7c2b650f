// vexil's start-up: log, configuration, exchange clients, probe, clock messages,
// scheduler, then the window and its message loop on the calling (main) thread.
#pragma once

namespace qex {

// Runs the whole program; returns the process exit status.
int runVexil();

}  // namespace qex
