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
#include <utility>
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
  Row() = default;
  Row(std::string name, Verdict verdict, std::string detail, std::string hint = {},
      std::string cause = {})
      : name(std::move(name)),
        verdict(verdict),
        detail(std::move(detail)),
        hint(std::move(hint)),
        cause(std::move(cause)) {}

  std::string name;  // "spot account"
  Verdict verdict = Verdict::Pass;
  std::string detail;  // what was found; on a refusal the exchange's own error text
  std::string hint;    // one line on what to do; empty when there is nothing to do
  // What a warning or failure comes from when other rows may share it ("key refused", "no
  // answer from 127.0.0.1:443"); empty when it is the row's own. Only the first row of a
  // cause keeps its detail and hint; the others read "same cause as <row>".
  std::string cause;
};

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

// The cause a failed request's error shares with other rows (the key refused, the clock, the
// certificate, no answer from a host), or empty; url is the address asked.
std::string failureCause(std::string_view error, std::string_view url);

// Runs every check in order: configuration, working folder, REST and clock per market, a
// signed read per account kind, the key's permissions and position mode, a price stream per
// market, the terminal's window; then judges per market whether it can trade: its account
// read passed and the key holds its trading permission (F and D: hedge mode too). What the
// environment does not offer counts as unknown, never as failed. When config.ini cannot be
// read that row is the only one.
Report runChecks(const Settings& settings);

// The table as printed, within 100 columns: a heading, one line per row that passed (its
// detail cut to that line), the whole detail of a row that warned or failed under its start
// and its hint below it ("hint: ", wrapped the same way), then a one-line summary naming the
// orders that will be refused. Rows are data: a new check is a new Row, the layout stays here.
std::string formatTable(const Report& report);

// text in lines of at most width characters, broken at blanks; a word longer than a line (an
// address) is broken after a '/', '?', '&', ',' or '.' where it can be, else cut. Never an
// empty list.
std::vector<std::string> wrapText(std::string_view text, size_t width);

// 1 when a row failed or no market the environment offers can trade, else 0.
int exitStatus(const Report& report);

// runChecks, the table on standard output, then the end of the process with exitStatus.
// It ends the process itself: stream tasks it opened may still be reading.
[[noreturn]] void runCheckAndExit(const Settings& settings = {});

}  // namespace qex::check
