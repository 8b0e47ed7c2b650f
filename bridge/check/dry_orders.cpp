#include "bridge/check/dry_orders.h"

#include <cmath>
#include <cstdio>

#include "bridge/orders/client_order_id.h"
#include "bridge/orders/order_requests.h"
#include "bridge/orders/order_routes.h"
#include "common/record_fields.h"
#include "common/text.h"

namespace qex::check {
namespace {

// The exchange's dry orders: validated (signature, parameters, filters) and never traded.
// Spot: "Test new order" (weight 1; answers {}); USD-M: "Test Order" (same parameters as a
// new order, positionSide included). Margin and COIN-M have none.
struct DryPath {
  std::string_view orderPath;
  std::string_view testPath;
};
constexpr DryPath kDryPaths[] = {
    {"/api/v3/order", "/api/v3/order/test"},
    {"/fapi/v1/order", "/fapi/v1/order/test"},
};

}  // namespace

std::string_view urlPath(std::string_view url) {
  if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const size_t slash = url.find('/');
    url.remove_prefix(slash == std::string_view::npos ? url.size() : slash);
  }
  return url.substr(0, url.find_first_of("?#"));
}

std::optional<double> decimalValue(std::string_view text) {
  if (!isRecordNumber(text)) return std::nullopt;
  return std::strtod(std::string(text).c_str(), nullptr);
}

Result<OrderLine> parseOrderLine(std::string_view text) {
  OrderLine line;
  line.text = std::string(text);
  line.fields = splitAll(text, ',');
  if (line.fields.size() < 4) {
    return fail(
        "needs at least four fields (market,symbol,action,quantity), as in "
        "S,BTCUSDT,KD,0.0002,a,b");
  }
  line.tag = line.fields[0];
  const std::optional<Family> family = familyOfTag(line.tag);
  if (!family) return fail("unknown market " + line.tag + " (S, CM, IM, F or D)");
  line.family = *family;
  if (orders::findRoute(line.tag + "_" + line.fields[2]) == nullptr) {
    return fail("unknown action " + line.fields[2] + " on " + line.tag +
                (line.tag == "S" ? " (KD buys, PD sells)" : " (KD, KK, PD or PK)"));
  }
  if (line.fields[1].empty()) return fail("the symbol is empty");
  if (line.fields[3].empty() || line.fields[3] == "*") return fail("the quantity is empty");
  // The terminal's lines carry two echo fields; a shorter line gets them empty.
  line.fields.resize(std::max<size_t>(line.fields.size(), 6));
  return line;
}

Result<std::optional<exchange::Request>> dryOrderFor(const OrderLine& line,
                                                     const orders::OrderState& state) {
  if (line.family == Family::Delivery) return std::optional<exchange::Request>();
  const orders::Route* route = orders::findRoute(line.tag + "_" + line.fields[2]);
  if (route == nullptr) return fail("no route for " + line.text);
  const orders::OrderFamily ids = line.family == Family::Spot
                                      ? orders::OrderFamily::SpotMargin
                                      : orders::OrderFamily::FuturesDelivery;
  exchange::Request order =
      route->request(line.fields, route->flag, orders::newClientOrderId(state, ids));
  if (line.tag == "CM" || line.tag == "IM") {
    // Margin has no dry order: the spot order of the same symbol, side and quantity (the
    // margin request has already dropped the borrow marker) is what the exchange can validate.
    const bool buy = orders::paramOf(order, "side") == "BUY";
    const orders::Route* spot = orders::findRoute(buy ? "S_KD" : "S_PD");
    std::vector<std::string> fields = line.fields;
    fields[0] = "S";
    fields[3] = orders::paramOf(order, "quantity");
    order = spot->request(fields, false, orders::paramOf(order, "newClientOrderId"));
  }
  auto dry = dryRequest(order);
  if (!dry) return fail(dry.error());
  return std::optional<exchange::Request>(std::move(*dry));
}

Result<exchange::Request> dryRequest(const exchange::Request& order) {
  for (const DryPath& p : kDryPaths) {
    if (order.path == p.orderPath) {
      exchange::Request dry = order;
      dry.path = std::string(p.testPath);
      return dry;
    }
  }
  return fail(std::string(kWriteRefused) + ": " + order.method + " " + order.path +
              " has no dry order; nothing was sent");
}

std::optional<std::string> refuseWrite(std::string_view method, const std::string& url) {
  if (method == "GET") return std::nullopt;
  const std::string_view path = urlPath(url);
  if (method == "POST") {
    if (path == kDustLookupPath) return std::nullopt;
    for (const DryPath& p : kDryPaths) {
      if (path == p.testPath) return std::nullopt;
    }
  }
  return std::string(kWriteRefused) + ": " + std::string(method) + " " + std::string(path) +
         " would change the account; nothing was sent";
}

Result<std::string> pickedQuantity(std::string_view minQty, std::string_view stepSize,
                                   std::string_view minNotional, std::string_view price) {
  const auto min = decimalValue(minQty);
  const auto step = decimalValue(stepSize);
  const auto notional = minNotional.empty() ? std::optional<double>(0) : decimalValue(minNotional);
  const auto at = decimalValue(price);
  if (!min || !step || !notional || !at || *step <= 0) {
    return fail("the filters or the price are not decimal numbers (minQty " + std::string(minQty) +
                ", stepSize " + std::string(stepSize) + ", minNotional " +
                std::string(minNotional) + ", price " + std::string(price) + ")");
  }
  const double least = std::max(*min, *at > 0 ? *notional / *at : 0.0) * 1.2;
  // Whole steps, rounded up; a hair below a step is a step (the texts are exact decimals).
  const double steps = std::ceil(least / *step - 1e-9);
  const size_t dot = stepSize.find('.');
  int decimals = 0;
  if (dot != std::string_view::npos) {
    const std::string_view fraction = stepSize.substr(dot + 1);
    const size_t last = fraction.find_last_not_of('0');
    decimals = last == std::string_view::npos ? 0 : static_cast<int>(last + 1);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, std::max(steps, 1.0) * *step);
  return std::string(buf);
}

}  // namespace qex::check
