#include "bridge/check/demo_orders.h"

#include <simdjson.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bridge/check/dry_orders.h"
#include "bridge/check/rows.h"
#include "bridge/exchange/endpoints.h"
#include "bridge/exchange/environment.h"
#include "common/record_fields.h"
#include "common/text.h"

namespace qex::check {
namespace {

// The real order paths the demo rehearsal may send to: spot and USD-M market orders.
constexpr std::string_view kDemoOrderPaths[] = {"/api/v3/order", "/fapi/v1/order"};

// The codes of the demo's own trouble besides the exchange's busy ones: -1109 "Invalid
// account", which the demo answers now and then for an account that is fine.
constexpr int64_t kDemoTroubleCodes[] = {-1109};

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8, written as four decimal parts.
  const std::vector<std::string> parts = splitAll(host, '.');
  if (parts.size() != 4 || parts[0] != "127") return false;
  for (const std::string& part : parts) {
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255) {
      return false;
    }
  }
  return true;
}

int decimalsOf(std::string_view step) {
  const size_t dot = step.find('.');
  if (dot == std::string_view::npos) return 0;
  std::string_view fraction = step.substr(dot + 1);
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  return static_cast<int>(fraction.size());
}

// The JSON of a snapshot text ("CTP#SpotACCOUNT={...}").
std::string_view snapshotJson(std::string_view text) {
  const size_t eq = text.find('=');
  return eq == std::string_view::npos ? std::string_view() : text.substr(eq + 1);
}

// The balances of a snapshot: spot balances[].free, futures assets[].walletBalance.
std::optional<std::vector<std::pair<std::string, double>>> balancesOf(std::string_view text,
                                                                      Family family) {
  simdjson::dom::parser parser;
  const simdjson::padded_string json(snapshotJson(text));
  simdjson::dom::element root;
  if (parser.parse(json).get(root) != simdjson::SUCCESS) return std::nullopt;
  const bool spot = family == Family::Spot;
  simdjson::dom::array rows;
  if (root[spot ? "balances" : "assets"].get(rows) != simdjson::SUCCESS) return std::nullopt;
  std::vector<std::pair<std::string, double>> out;
  for (simdjson::dom::element row : rows) {
    std::string_view asset;
    std::string_view amount;
    if (row["asset"].get(asset) != simdjson::SUCCESS ||
        row[spot ? "free" : "walletBalance"].get(amount) != simdjson::SUCCESS) {
      continue;
    }
    if (const auto value = decimalValue(amount)) out.emplace_back(std::string(asset), *value);
  }
  return out;
}

}  // namespace

bool isDemoOrderHost(std::string_view base) {
  const std::string host = hostNameOf(base);
  if (host.empty()) return false;
  if (isLoopbackHost(host)) return true;
  const exchange::Endpoints demo = exchange::endpointsFor(exchange::Environment::Demo);
  for (const std::string* rest : {&demo.spot, &demo.futures, &demo.delivery}) {
    if (!rest->empty() && hostNameOf(*rest) == host) return true;
  }
  return false;
}

std::optional<std::string> demoOrderRefusal(std::string_view endpointKey, std::string_view base) {
  if (isDemoOrderHost(base)) return std::nullopt;
  return "not run: [endpoints] " + std::string(endpointKey) + "= names " + shownHostName(base) +
         ", which is not a demo address";
}

std::optional<std::string> refuseDemoWrite(std::string_view method, const std::string& url) {
  if (method == "POST" && isDemoOrderHost(url)) {
    const std::string_view path = urlPath(url);
    for (std::string_view orderPath : kDemoOrderPaths) {
      if (path == orderPath) return std::nullopt;
    }
  }
  return refuseWrite(method, url);
}

std::string_view closingAction(std::string_view opening) {
  if (opening == "KD") return "PD";
  if (opening == "KK") return "PK";
  return {};
}

bool isFinalStatus(std::string_view status) {
  for (std::string_view final : {"FILLED", "CANCELED", "EXPIRED", "EXPIRED_IN_MATCH", "REJECTED"}) {
    if (status == final) return true;
  }
  return false;
}

Result<double> commissionIn(std::string_view answerBody, std::string_view asset) {
  simdjson::dom::parser parser;
  const simdjson::padded_string json(answerBody);
  simdjson::dom::element root;
  if (parser.parse(json).get(root) != simdjson::SUCCESS || !root.is_object()) {
    return fail("the order's answer is not an object");
  }
  simdjson::dom::array fills;
  if (root["fills"].get(fills) != simdjson::SUCCESS) return 0.0;
  double sum = 0;
  for (simdjson::dom::element fill : fills) {
    std::string_view paidIn;
    std::string_view amount;
    if (fill["commissionAsset"].get(paidIn) != simdjson::SUCCESS ||
        fill["commission"].get(amount) != simdjson::SUCCESS) {
      return fail("a fill of the order's answer lacks commission or commissionAsset");
    }
    const auto value = decimalValue(amount);
    if (!value) return fail("a fill's commission is not a decimal number");
    if (paidIn == asset) sum += *value;
  }
  return sum;
}

Result<std::string> closeQuantity(std::string_view executedQty, double baseCommission,
                                  std::string_view stepSize) {
  const auto executed = decimalValue(executedQty);
  const auto step = decimalValue(stepSize);
  if (!executed || !step || *step <= 0) {
    return fail("executedQty " + std::string(executedQty) + " or stepSize " +
                std::string(stepSize) + " is not a decimal number above 0");
  }
  const double left = std::max(0.0, *executed - baseCommission);
  // Whole steps, rounded down; a hair below a step is a step (the texts are exact decimals).
  const double steps = std::floor(left / *step + 1e-9);
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimalsOf(stepSize), steps * *step);
  return std::string(text);
}

Failure inDemo(Failure failure, std::string_view error) {
  const std::optional<int64_t> code = errorCode(error);
  bool demoTrouble = failure.fault == Fault::Exchange;
  for (int64_t c : kDemoTroubleCodes) demoTrouble |= code && *code == c;
  if (!demoTrouble) return failure;
  return {Fault::Exchange, "the demo environment failed; try later",
          "the demo has outages and announced maintenance; this is not your set-up: rehearse "
          "again later",
          "the demo's trouble"};
}

std::string balanceChange(std::string_view before, std::string_view after, Family family,
                          std::initializer_list<std::string_view> assets) {
  const auto was = balancesOf(before, family);
  const auto now = balancesOf(after, family);
  if (!was || !now) return {};
  const auto amountOf = [](const std::vector<std::pair<std::string, double>>& rows,
                           std::string_view asset) {
    for (const auto& [name, amount] : rows) {
      if (name == asset) return amount;
    }
    return 0.0;
  };
  std::string out;
  for (std::string_view asset : assets) {
    char text[64];
    std::snprintf(text, sizeof text, "%+.8f", amountOf(*now, asset) - amountOf(*was, asset));
    out += (out.empty() ? "" : ", ") + std::string(asset) + " " + text;
  }
  return out;
}

}  // namespace qex::check
