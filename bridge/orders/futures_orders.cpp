#include "bridge/orders/futures_orders.h"

#include "bridge/hostlink/state.h"
#include "bridge/orders/client_order_id.h"
#include "bridge/orders/exchange_call.h"

namespace qex {
namespace {

using exchange::Auth;
using exchange::Request;
using orders::lineField;

enum class Market { Futures, Delivery };

struct Direction {
  const char* side;
  const char* openPositionSide;
  const char* openWord;
  const char* closePositionSide;
  const char* closeWord;
};

constexpr Direction kBuy{"BUY", "LONG", "开多", "SHORT", "平空"};
constexpr Direction kSell{"SELL", "SHORT", "开空", "LONG", "平多"};

std::string place(Market market, const std::vector<std::string>& f, bool kp, const Direction& d) {
  const std::string word = kp ? d.closeWord : d.openWord;
  Request req;
  req.method = "POST";
  req.path = market == Market::Futures ? "/fapi/v1/order" : "/dapi/v1/order";
  req.formBody = true;
  req.auth = Auth::Signed;
  req.params = {{"symbol", lineField(f, 1)}, {"side", d.side}, {"type", "MARKET"}};
  // Futures leaves an empty quantity out; delivery sends it as it stands.
  if (market == Market::Delivery || !lineField(f, 3).empty()) {
    req.params.push_back({"quantity", lineField(f, 3)});
  }
  req.params.push_back({"positionSide", kp ? d.closePositionSide : d.openPositionSide});
  req.params.push_back({"newOrderRespType", ""});
  req.params.push_back(
      {"newClientOrderId", orders::newClientOrderId(orders::OrderFamily::FuturesDelivery)});

  const auto& client = market == Market::Futures ? Futureclient : Deleveryclient;
  std::string err;
  auto answer = orders::callExchange(client, req);
  if (answer) {
    auto id = orders::decodeOrderId(answer.value());
    if (id)
      return lineField(f, 0) + "_" + lineField(f, 1) + ":" + word +
             "成功!OrderID: " + std::to_string(id.value());
    err = id.error();
  } else {
    err = answer.error();
  }
  return word + "error: " + lineField(f, 0) + lineField(f, 1) + err;
}

}  // namespace

std::string FutureKaiduoPingKong(const std::vector<std::string>& splitStr, bool kp) {
  return place(Market::Futures, splitStr, kp, kBuy);
}
std::string FutureKaiKongPingDuo(const std::vector<std::string>& splitStr, bool kp) {
  return place(Market::Futures, splitStr, kp, kSell);
}
std::string DeleveryKaiduoPingKong(const std::vector<std::string>& splitStr, bool kp) {
  return place(Market::Delivery, splitStr, kp, kBuy);
}
std::string DeleveryKaiKongPingDuo(const std::vector<std::string>& splitStr, bool kp) {
  return place(Market::Delivery, splitStr, kp, kSell);
}

}  // namespace qex
