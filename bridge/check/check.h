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
#include <string_view>
#include <vector>

namespace qex::check {

enum class Verdict {
  Pass,
  Warn,  // works, but something deserves attention (clock drift, an account kind not enabled)
  Fail,  // the bridge will not work this way; any Fail makes the exit status non-zero
  Skip,  // not tried because an earlier row failed
  Info,  // information only
};

struct Row {
  std::string name;  // "spot account"
  Verdict verdict = Verdict::Pass;
  std::string detail;  // what was found; on a refusal the exchange's own error text
  std::string hint;    // one line on what to do; empty when there is nothing to do
};

struct Settings {
  std::string configPath = "config.ini";
  std::chrono::milliseconds requestLimit{15000};     // per REST call
  std::chrono::milliseconds firstEventLimit{15000};  // per stream, once it is open
  std::chrono::milliseconds clockWarnLimit{1000};    // clock difference that warns
};

// Runs every check in order: configuration, REST and clock per market, a signed read per
// account kind, a price stream per market, the terminal's window. When config.ini cannot be
// read that row is the only one.
std::vector<Row> runChecks(const Settings& settings);

// The table as printed, within 100 columns: a heading, one row per check whose long detail
// goes on under its start, the hint of a row that did not pass below it ("hint: ", wrapped
// the same way), then a one-line summary. Rows are data: a new check is a new Row, the
// layout stays here.
std::string formatTable(const std::vector<Row>& rows);

// text in lines of at most width characters, broken at blanks; a word longer than a line is
// cut. Never an empty list.
std::vector<std::string> wrapText(std::string_view text, size_t width);

// 0 when no row failed, else 1.
int exitStatus(const std::vector<Row>& rows);

// runChecks, the table on standard output, then the end of the process with exitStatus.
// It ends the process itself: stream tasks it opened may still be reading.
[[noreturn]] void runCheckAndExit(const Settings& settings = {});

}  // namespace qex::check
