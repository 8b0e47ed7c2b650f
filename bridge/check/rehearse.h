// `vexil --rehearse [ORDER-LINE ...]`: proves a set-up once, in the working folder, reading
// config.ini as start-up does. On production it trades nothing; with environment=demo it
// places one real order per market the demo offers and closes it again.
//
// - Every query command the terminal sends goes through the bridge's own dispatcher and
//   modules, and its reply to a terminal port of the rehearsal's own that collects it: what
//   is checked is what the terminal would get. Each stream family is proven by its first
//   forwarded message (COIN-M at its configured address, and when that stays silent at
//   ".../market"). Then the key's permissions, the position mode and the dust look-up.
// - Each order line becomes the request its route's order operation would send, sent as a
//   dry order (dry_orders.h): validated by the exchange, never traded. No order, transfer or
//   dust operation runs; the rehearsal's HTTP client refuses every other write.
// - With environment=demo: only what the demo offers (spot and USD-M futures; no /sapi, no
//   COIN-M) is run, and each market's order line (KD or KK; none given: vexil picks a KD) is
//   placed for real through its route's order operation, looked up by its client order id,
//   and closed by its inverse line with what was filled (spot: less the commission paid in the
//   base asset), each followed by a fresh snapshot (demo_orders.h). An order, its look-up and
//   its close go only to a demo address or the loopback; an order is never retried, a close
//   is sent only for a known fill, the position mode is never changed. The USD-M streams,
//   whose demo address the exchange has not settled, are tried at each known address.
// - Every answer passes the answer watch (answer_watch.h).
// - No desktop: nothing finds or sends to the terminal's window, and no window is made.
//   debug.log is left alone; rehearsal.txt beside it (owner-only, through the secret
//   scrubber) holds each request's method, path, parameter names, status and time and the
//   answer's field names, never a key, a signature or a balance figure.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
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
  // Demo orders: each must be found by its client order id with a final status within this.
  std::chrono::milliseconds lookupLimit{12000};
  // The USD-M demo stream addresses tried in turn: the exchange's SDKs name the first, later
  // third-party notes the second.
  std::vector<std::string> demoFuturesStreams = {"wss://fstream.binancefuture.com/market",
                                                 "wss://demo-fstream.binance.com/market"};
  // Off: no stream is opened or proven (the streams' rows are left out).
  bool proveStreams = true;
  // Sees each REST request's method and URL before it is sent; a text it returns refuses the
  // request (nothing is sent) with that text.
  std::function<std::optional<std::string>(std::string_view method, const std::string& url)>
      requestHook;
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
