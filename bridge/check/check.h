// `vexil --check`: tells a trader, before the terminal is involved, whether config.ini, the
// key, the clock, the account kinds and the price streams work, one table row per check.
//
// It reads config.ini exactly as start-up does and talks to the configured endpoints with
// the product's own exchange client, signing and stream connection. It only reads: no order,
// no transfer, nothing sent to the terminal (it looks up whether the terminal's window
// exists, no more), nothing written to debug.log. No part of either key is ever printed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "bridge/check/rows.h"

namespace qex::check {

// The whole check: its rows, and the markets (S, CM, IM, F, D) that cannot trade as set up.
struct Report {
  std::vector<Row> rows;
  std::vector<std::string> cannotTrade;  // in table order; why is in the rows
  size_t marketsOffered = 0;             // markets the environment offers
};

struct Settings {
  std::string configPath = "config.ini";
  std::chrono::milliseconds requestLimit{15000};     // per REST call
  std::chrono::milliseconds firstEventLimit{15000};  // per stream, once it is open
  std::chrono::milliseconds clockWarnLimit{1000};    // clock difference that warns
};

// Runs every check in order: configuration, working folder, REST and clock per market, a
// signed read per account kind, the key's permissions and position mode, a price stream per
// market, the terminal's window; then judges per market whether it can trade: its account
// read passed and the key holds its trading permission (F and D: hedge mode too). What the
// environment does not offer counts as unknown, never as failed. When config.ini cannot be
// read that row is the only one.
Report runChecks(const Settings& settings);

// The table as printed (rows.h lays it out), then a one-line summary naming the orders that
// will be refused.
std::string formatTable(const Report& report);

// 1 when a row failed or no market the environment offers can trade, else 0.
int exitStatus(const Report& report);

// runChecks, the table on standard output, then the end of the process with exitStatus.
// It ends the process itself: stream tasks it opened may still be reading.
[[noreturn]] void runCheckAndExit(const Settings& settings = {});

}  // namespace qex::check
