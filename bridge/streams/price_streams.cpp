#include "bridge/streams/price_streams.h"

#include <array>
#include <optional>
#include <set>
#include <vector>

#include "bridge/core/log.h"
#include "bridge/streams/stream_events.h"
#include "bridge/streams/stream_hub.h"
#include "bridge/streams/stream_names.h"
#include "bridge/streams/stream_tasks.h"
#include "bridge/streams/subscription.h"
#include "common/text.h"

namespace qex {
namespace {

struct PriceMarket {
  Family family;
  const char* errorKey;  // the stream error message, followed by the symbol
  bool consoleOnly;      // futures and delivery write their failures on the console only
};

// The family's tag, as the success line and the records name the stream.
std::string tagOf(const PriceMarket& m) {
  return std::string(familyRow(m.family).tag);
}

// One stream market per family, in the families' order.
constexpr std::array<PriceMarket, kFamilyCount> kMarkets{{
    {Family::Spot, "CTP#WS_SPOT_PRICE_RE=", false},
    {Family::Futures, "CTP#WS_FUTURE_PRICE_RE=", true},
    {Family::Delivery, "CTP#WS_DELEVERY_PRICE_RE=", true},
}};
constexpr const PriceMarket& kSpot = kMarkets[0];

void write(const PriceMarket& m, const std::string& text) {
  if (m.consoleOnly) {
    log::consoleOnly(text);
  } else {
    VLOG(text);
  }
}

std::string priceMessage(const PriceMarket& m, const std::string& symbol,
                         const std::string& price) {
  std::string out = "CTPPRICE=";
  if (m.family == Family::Spot) {
    for (const char* tag : {"S_", ";CM_", ";IM_"}) {
      out += tag;
      out += symbol;
      out += ',';
      out += price;
    }
  } else {
    out += tagOf(m);
    out += '_';
    out += symbol;
    out += ',';
    out += price;
  }
  return out;
}

// The stream error message: the market's key and the symbol.
streams::Outgoing errorMessage(const PriceMarket& m, const std::string& symbol) {
  return {{std::string(m.errorKey) + symbol}, {}};
}

// The symbol's aggregate-trade stream: its texts for the terminal and the log. While the
// terminal is busy only the newest price waits.
streams::Subscription subscription(const PriceMarket& m, const std::string& symbol) {
  const std::string label = tagOf(m) + "_" + symbol;
  streams::Subscription sub;
  sub.family = m.family;
  sub.name = streams::aggTradeStreamName(symbol);
  sub.label = label;
  sub.waiting = streams::Waiting::NewestOnly;
  sub.onEvent = [&m, symbol, label](std::string_view message,
                                    size_t readable) -> Result<std::optional<streams::Outgoing>> {
    auto ev = streams::parsePriceEvent(message, readable);
    if (!ev) return fail(ev.error());
    if (!ev->otherEvent.empty()) {
      VLOG("ignored event", ev->otherEvent, "on the price stream", label);
      return std::optional<streams::Outgoing>();
    }
    return std::optional<streams::Outgoing>(
        streams::Outgoing{{priceMessage(m, symbol, ev->price)}, {}});
  };
  sub.onOpen = [label] { VLOG(std::string("订阅ws price 成功") + label); };
  // The terminal was told "successfully" before the stream was tried, so a stream that
  // cannot be opened is reported to it like one that fails later.
  sub.onOpenFailed = [&m, symbol](const std::string& error) {
    write(m, "订阅失败: " + error);
    return errorMessage(m, symbol);
  };
  sub.onError = [&m, symbol](const std::string& error) {
    write(m, "WebSocket错误: " + error);
    return errorMessage(m, symbol);
  };
  return sub;
}

const PriceMarket& marketOf(Family family) {
  return kMarkets[static_cast<std::size_t>(family)];
}

}  // namespace

std::string wsprice(Context& ctx, streams::StreamState& state, const std::string& list) {
  std::set<std::string> spotwseds;
  std::array<std::vector<streams::Subscription>, kFamilyCount> asked;
  for (const std::string& element : splitAll(list, ';')) {
    if (element.empty()) continue;
    if (const auto tagged = splitTaggedName(element)) {
      const std::string symbol(tagged->name);
      if (const std::string fault = streams::streamNameFault(symbol); !fault.empty()) {
        VLOG("wsprice=" + visibleText(element), "未订阅:", fault);
        continue;
      }
      if (tagged->family != Family::Spot) {
        asked[static_cast<std::size_t>(tagged->family)].push_back(
            subscription(marketOf(tagged->family), symbol));
      } else if (!symbol.empty() && spotwseds.insert(symbol).second) {
        asked[static_cast<std::size_t>(Family::Spot)].push_back(subscription(kSpot, symbol));
      }
    }
    VLOG("wsprice=" + element);
  }
  // Asked for together, they open together on as few connections as the cap allows.
  streams::BudgetWaits waits;
  for (const FamilyRow& row : familyTable()) {
    auto& subs = asked[static_cast<std::size_t>(row.family)];
    if (!subs.empty()) state.hub(row.family).subscribe(ctx, state, std::move(subs), waits);
  }
  streams::logBudgetWaits(state, waits, "WSPRICE");
  return "CTP#MSG=Websocket Price successfully";
}

std::string_view priceStreamErrorKey(Family family) {
  return kMarkets[static_cast<std::size_t>(family)].errorKey;
}

}  // namespace qex
