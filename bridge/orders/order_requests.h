// The requests order lines become, built by pure functions: one per route operation, each
// giving method, path and parameters from the line's fields, the route's flag (iso on margin,
// kp on futures and delivery) and the client order id it is handed. The order operations send
// what these build; `vexil --rehearse` sends the same requests as dry orders, so what it
// proves is what a real order would carry. Nothing here sends, logs or reads a clock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bridge/exchange/client.h"

namespace qex::orders {

// A signed POST whose parameters go into a form body: orders, dust conversion, transfers.
exchange::Request signedPost(std::string_view path, exchange::Params params);

// An order line's request. line: the terminal's fields (0 the market tag, 1 the symbol, 3 the
// quantity, on margin with a leading "*" that borrows or repays).
using RequestBuilder = exchange::Request (*)(const std::vector<std::string>& line, bool flag,
                                             const std::string& clientOrderId);

// Spot market buy and sell (flag unused).
exchange::Request SpotKaiDuoRequest(const std::vector<std::string>& line, bool flag,
                                    const std::string& clientOrderId);
exchange::Request SpotPingDuoRequest(const std::vector<std::string>& line, bool flag,
                                     const std::string& clientOrderId);

// Cross (iso false) or isolated margin: open long, open short, close long, close short; the
// marker borrows on opening (MARGIN_BUY) and repays on closing (AUTO_REPAY).
exchange::Request CrossMarginKaiDuoRequest(const std::vector<std::string>& line, bool iso,
                                           const std::string& clientOrderId);
exchange::Request CrossMarginKaiKongRequest(const std::vector<std::string>& line, bool iso,
                                            const std::string& clientOrderId);
exchange::Request CrossMarginPingDuoRequest(const std::vector<std::string>& line, bool iso,
                                            const std::string& clientOrderId);
exchange::Request CrossMarginPingKongRequest(const std::vector<std::string>& line, bool iso,
                                             const std::string& clientOrderId);

// USD-M futures and COIN-M delivery: buy opens long or (kp) closes short, sell opens short or
// (kp) closes long, always with positionSide (hedge mode).
exchange::Request FutureKaiduoPingKongRequest(const std::vector<std::string>& line, bool kp,
                                              const std::string& clientOrderId);
exchange::Request FutureKaiKongPingDuoRequest(const std::vector<std::string>& line, bool kp,
                                              const std::string& clientOrderId);
exchange::Request DeleveryKaiduoPingKongRequest(const std::vector<std::string>& line, bool kp,
                                                const std::string& clientOrderId);
exchange::Request DeleveryKaiKongPingDuoRequest(const std::vector<std::string>& line, bool kp,
                                                const std::string& clientOrderId);

// The value of a parameter of a request; empty when it has none.
std::string paramOf(const exchange::Request& request, std::string_view name);

}  // namespace qex::orders
