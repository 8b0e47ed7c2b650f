// Market orders on spot and on cross or isolated margin, one per order line. Each returns
// the text the terminal is shown: the order number on success, the exchange error text on
// failure. They neither log nor send. The line's fields: 0 the market tag, 1 the symbol, 3 the
// quantity (on margin a leading "*" marks a borrow or repay).
#pragma once

#include <string>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/orders/order_result.h"
#include "bridge/orders/order_state.h"

namespace qex {

// A spot market buy / sell; fails with the exchange's error text after the line's market
// and symbol.
orders::OrderResult SpotKaiDuo(Context& ctx, const orders::OrderState& state,
                               const std::vector<std::string>& splitStr);
orders::OrderResult SpotPingDuo(Context& ctx, const orders::OrderState& state,
                                const std::vector<std::string>& splitStr);

// iso: isolated margin when true, cross margin when false. Open long (buy), open short
// (sell), close long (sell), close short (buy); the marker borrows on opening and repays on
// closing. Each fails with its failure word, the market and symbol and the error text.
orders::OrderResult CrossMarginKaiDuo(Context& ctx, const orders::OrderState& state,
                                      const std::vector<std::string>& splitStr, bool iso);
orders::OrderResult CrossMarginKaiKong(Context& ctx, const orders::OrderState& state,
                                       const std::vector<std::string>& splitStr, bool iso);
orders::OrderResult CrossMarginPingDuo(Context& ctx, const orders::OrderState& state,
                                       const std::vector<std::string>& splitStr, bool iso);
orders::OrderResult CrossMarginPingKong(Context& ctx, const orders::OrderState& state,
                                        const std::vector<std::string>& splitStr, bool iso);

}  // namespace qex
