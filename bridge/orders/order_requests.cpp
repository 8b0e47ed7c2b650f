#include "bridge/orders/order_requests.h"

#include "bridge/core/markets.h"
#include "bridge/exchange/weight_limits.h"
#include "bridge/orders/exchange_call.h"

namespace qex::orders {
namespace {

exchange::Request spotOrder(const std::vector<std::string>& f, const char* side,
                            const std::string& clientOrderId) {
  // The quantity goes as written: spot has no borrow marker.
  return signedPost(familyRow(Family::Spot).orderPath, {{"symbol", lineField(f, 1)},
                                                        {"side", side},
                                                        {"type", "MARKET"},
                                                        {"quantity", lineField(f, 3)},
                                                        {"newClientOrderId", clientOrderId}});
}

struct MarginSide {
  const char* side;
  const char* markedSideEffect;  // with the borrow marker; NO_SIDE_EFFECT without
};

exchange::Request marginOrder(const std::vector<std::string>& f, bool iso, const MarginSide& m,
                              const std::string& clientOrderId) {
  std::string quantity = lineField(f, 3);
  std::string sideEffect = "NO_SIDE_EFFECT";
  if (quantity.find('*') != std::string::npos) {
    // The marker is taken to be the first character, wherever the '*' stands.
    quantity.erase(0, 1);
    sideEffect = m.markedSideEffect;
  }
  return signedPost(exchange::kMarginOrder.path, {{"symbol", lineField(f, 1)},
                                                  {"side", m.side},
                                                  {"type", "MARKET"},
                                                  {"quantity", quantity},
                                                  {"isIsolated", iso ? "TRUE" : "FALSE"},
                                                  {"sideEffectType", sideEffect},
                                                  {"newClientOrderId", clientOrderId}});
}

struct Direction {
  const char* side;
  const char* openPositionSide;
  const char* closePositionSide;
};
constexpr Direction kBuy{"BUY", "LONG", "SHORT"};
constexpr Direction kSell{"SELL", "SHORT", "LONG"};

exchange::Request contractOrder(Family market, const std::vector<std::string>& f, bool kp,
                                const Direction& d, const std::string& clientOrderId) {
  exchange::Params params{{"symbol", lineField(f, 1)}, {"side", d.side}, {"type", "MARKET"}};
  // Futures leaves an empty quantity out; delivery sends it as it stands.
  if (market == Family::Delivery || !lineField(f, 3).empty()) {
    params.push_back({"quantity", lineField(f, 3)});
  }
  params.push_back({"positionSide", kp ? d.closePositionSide : d.openPositionSide});
  params.push_back({"newOrderRespType", ""});
  params.push_back({"newClientOrderId", clientOrderId});
  return signedPost(familyRow(market).orderPath, std::move(params));
}

}  // namespace

exchange::Request signedPost(std::string_view path, exchange::Params params) {
  exchange::Request req;
  req.method = "POST";
  req.path = std::string(path);
  req.params = std::move(params);
  req.formBody = true;
  req.auth = exchange::Auth::Signed;
  return req;
}

exchange::Request SpotKaiDuoRequest(const std::vector<std::string>& line, bool,
                                    const std::string& clientOrderId) {
  return spotOrder(line, "BUY", clientOrderId);
}
exchange::Request SpotPingDuoRequest(const std::vector<std::string>& line, bool,
                                     const std::string& clientOrderId) {
  return spotOrder(line, "SELL", clientOrderId);
}

exchange::Request CrossMarginKaiDuoRequest(const std::vector<std::string>& line, bool iso,
                                           const std::string& clientOrderId) {
  return marginOrder(line, iso, {"BUY", "MARGIN_BUY"}, clientOrderId);
}
exchange::Request CrossMarginKaiKongRequest(const std::vector<std::string>& line, bool iso,
                                            const std::string& clientOrderId) {
  return marginOrder(line, iso, {"SELL", "MARGIN_BUY"}, clientOrderId);
}
exchange::Request CrossMarginPingDuoRequest(const std::vector<std::string>& line, bool iso,
                                            const std::string& clientOrderId) {
  return marginOrder(line, iso, {"SELL", "AUTO_REPAY"}, clientOrderId);
}
exchange::Request CrossMarginPingKongRequest(const std::vector<std::string>& line, bool iso,
                                             const std::string& clientOrderId) {
  return marginOrder(line, iso, {"BUY", "AUTO_REPAY"}, clientOrderId);
}

exchange::Request FutureKaiduoPingKongRequest(const std::vector<std::string>& line, bool kp,
                                              const std::string& clientOrderId) {
  return contractOrder(Family::Futures, line, kp, kBuy, clientOrderId);
}
exchange::Request FutureKaiKongPingDuoRequest(const std::vector<std::string>& line, bool kp,
                                              const std::string& clientOrderId) {
  return contractOrder(Family::Futures, line, kp, kSell, clientOrderId);
}
exchange::Request DeleveryKaiduoPingKongRequest(const std::vector<std::string>& line, bool kp,
                                                const std::string& clientOrderId) {
  return contractOrder(Family::Delivery, line, kp, kBuy, clientOrderId);
}
exchange::Request DeleveryKaiKongPingDuoRequest(const std::vector<std::string>& line, bool kp,
                                                const std::string& clientOrderId) {
  return contractOrder(Family::Delivery, line, kp, kSell, clientOrderId);
}

std::string paramOf(const exchange::Request& request, std::string_view name) {
  for (const exchange::Param& p : request.params) {
    if (p.name == name) return p.value;
  }
  return {};
}

}  // namespace qex::orders
