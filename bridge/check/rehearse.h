// `vexil --rehearse [ORDER-LINE ...]`: proves a set-up on the production exchange without
// trading, once, in the working folder, reading config.ini as start-up does.
//
// - Every query command the terminal sends goes through the bridge's own dispatcher and
//   modules, and its reply to a terminal port of the rehearsal's own that collects it: what
//   is checked is what the terminal would get. Each stream family is proven by its first
//   forwarded message (COIN-M at its configured address, and when that stays silent at
//   ".../market"). Then the key's permissions, the position mode and the dust look-up.
// - Each order line becomes the request its route's order operation would send, sent as a
//   dry order (dry_orders.h): validated by the exchange, never traded. No order, transfer or
//   dust operation runs; the rehearsal's HTTP client refuses every other write.
// - Every answer passes the answer watch (answer_watch.h).
// - No desktop: nothing finds or sends to the terminal's window, and no window is made.
//   debug.log is left alone; rehearsal.txt beside it (owner-only, through the secret
//   scrubber) holds each request's method, path, parameter names, status and time and the
//   answer's field names, never a key, a signature or a balance figure.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/check/dry_orders.h"
#include "bridge/check/rows.h"
#include "bridge/exchange/transport.h"

namespace qex::check {

struct RehearseSettings {
  std::string configPath = "config.ini";
  std::string recordPath = "rehearsal.txt";
  std::chrono::milliseconds requestLimit{15000};  // per REST call
  // A price stream's first message, from its subscription (opening included).
  std::chrono::milliseconds firstMessageLimit{20000};
  // A kline stream's first closed kline, after its interval's first close.
  std::chrono::milliseconds klineGrace{15000};
  // A query the weight gate dropped is tried once more this much later.
  std::chrono::milliseconds gateRetry{60000};
};

// The rehearsal's HTTP client: before anything is sent it refuses every write but the dry
// orders and the dust look-up (refuseWrite), whoever asks; each refusal is also handed to
// onRefused.
std::shared_ptr<exchange::HttpClient> rehearsalHttpClient(
    const std::string& caFile, std::chrono::milliseconds requestLimit,
    std::function<void(const std::string& refusal)> onRefused);

// The whole rehearsal of the given lines (none: vexil picks one per market). Its rows, the
// verdict per market under them, and the exit status: 1 when a market the trader gave lines
// for fails (without lines: any market fails for more than an account kind not opened), or
// when vexil is at fault; else 0.
Run runRehearsal(const RehearseSettings& settings, const std::vector<OrderLine>& lines);

// Parses the lines (a bad one: its reason on the error stream, exit status 2, nothing sent),
// prints them, then runs the rehearsal, prints its table and ends the process.
[[noreturn]] void runRehearsalAndExit(const std::vector<std::string>& lineTexts,
                                      const RehearseSettings& settings = {});

}  // namespace qex::check
