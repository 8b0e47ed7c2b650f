// The order module's own state: the broker tags of client order ids and when an order whose
// outcome is unknown is looked up. Start-up sets it before any order runs; a test makes its
// own. Read-only while orders run.
#pragma once

#include <array>
#include <chrono>
#include <string>

namespace qex::orders {

struct OrderState {
  // Broker tags of client order ids, already checked; empty: the built-in default.
  std::string spotBrokerTag;
  std::string futuresBrokerTag;

  // When an order whose outcome is unknown is looked up, counted from the failure (about 1 s,
  // 3 s and 6 s: an order just placed may not be visible at once). In-process tests shorten
  // them.
  std::array<std::chrono::milliseconds, 3> lookupAt{std::chrono::milliseconds(1000),
                                                    std::chrono::milliseconds(3000),
                                                    std::chrono::milliseconds(6000)};
  // A look-up is a repeatable GET: a short limit of its own rather than an order's 30 s, and
  // every look-up within one deadline from the failure, so one line cannot hold the orders
  // (and, in the default pacing, the queries) for long. Worst case per line: the order's 30 s
  // plus this deadline.
  std::chrono::milliseconds lookupTimeLimit{3000};
  std::chrono::milliseconds verdictDeadline{12000};
};

}  // namespace qex::orders
