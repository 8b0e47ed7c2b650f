// What an order line's operation reports to the terminal: the result text (behind "CTP#MSG="),
// and, for an order the exchange filled only in part before it ended the rest, one more text
// sent after the line's "CTP#orderfinished=": how much of how much was filled and why the
// rest expired. The success text itself stays as it is for any placed order.
#pragma once

#include <string>

namespace qex::orders {

struct OrderResult {
  std::string text;
  std::string partFilled;  // empty unless filled in part; the line's market_symbol: first
};

}  // namespace qex::orders
