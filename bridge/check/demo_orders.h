// The real orders of `vexil --rehearse` in the demo environment, decided without I/O: where an
// order may go, what closes it, and what a failure there means. One opening line per market
// (KD or KK) is placed, looked up by its client order id and closed by its inverse line with
// what was filled; nothing else is ever sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/check/faults.h"
#include "bridge/core/markets.h"
#include "common/result.h"

namespace qex::check {

// Whether an order, its look-up and its close may go to base ("https://host:port"): its host
// is a REST host of the demo column of the environment table, or a loopback address (the
// local simulator).
bool isDemoOrderHost(std::string_view base);

// The order row of a market whose [endpoints] key (spot=, futures=) names base, when base is
// not a demo address: "not run: [endpoints] spot= names api.binance.com, which is not a demo
// address"; nullopt when the order may go.
std::optional<std::string> demoOrderRefusal(std::string_view endpointKey, std::string_view base);

// The rehearsal's write guard in the demo environment: as refuseWrite (dry_orders.h), and the
// real order paths of spot and USD-M futures may be sent to a demo address as well.
std::optional<std::string> refuseDemoWrite(std::string_view method, const std::string& url);

// The closing action of an opening one: KD -> PD, KK -> PK; empty for any other.
std::string_view closingAction(std::string_view opening);

// The exchange's final statuses: the order is done and its executedQty will not change.
bool isFinalStatus(std::string_view status);

// The commission a spot answer's fills paid in asset (0 when it has no fills); fails when
// the answer is not an order record with readable fills.
Result<double> commissionIn(std::string_view answerBody, std::string_view asset);

// What closes an open: its executedQty less the commission paid in the base asset, rounded
// down to the step and written with the step's decimals ("0.00000" when nothing is left).
// Fails when the texts are not decimal numbers or the step is not above 0.
Result<std::string> closeQuantity(std::string_view executedQty, double baseCommission,
                                  std::string_view stepSize);

// A failure as the demo environment means it: its outages (5XX, -1109 "Invalid account",
// maintenance, the exchange's busy codes) are the demo's, to try later.
Failure inDemo(Failure failure, std::string_view error);

// What the rehearsal's orders changed in the account, from the snapshots before the open and
// after the close ("CTP#SpotACCOUNT=..." / "CTP#FutureAccount=..."): the balances of the
// given assets (spot: free; futures: walletBalance) as signed differences, e.g.
// "USDT -0.05, BTC +0.00000020"; empty when either snapshot cannot be read.
std::string balanceChange(std::string_view before, std::string_view after, Family family,
                          std::initializer_list<std::string_view> assets);

}  // namespace qex::check
