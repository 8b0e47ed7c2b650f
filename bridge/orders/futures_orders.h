// Market orders on USD-margined futures and coin-margined delivery. Each operation trades
// one direction; kp false opens a position, true closes the opposite one. They return the
// text the terminal is shown and neither log nor send.
#pragma once

#include <string>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/orders/order_result.h"
#include "bridge/orders/order_state.h"

namespace qex {

// Buy: open long, or (kp) close short. Sell: open short, or (kp) close long. Each fails with
// the direction's word, the line's market and symbol and the exchange's error text.
orders::OrderResult FutureKaiduoPingKong(Context& ctx, const orders::OrderState& state,
                                         const std::vector<std::string>& splitStr, bool kp);
orders::OrderResult FutureKaiKongPingDuo(Context& ctx, const orders::OrderState& state,
                                         const std::vector<std::string>& splitStr, bool kp);
orders::OrderResult DeleveryKaiduoPingKong(Context& ctx, const orders::OrderState& state,
                                           const std::vector<std::string>& splitStr, bool kp);
orders::OrderResult DeleveryKaiKongPingDuo(Context& ctx, const orders::OrderState& state,
                                           const std::vector<std::string>& splitStr, bool kp);

}  // namespace qex
