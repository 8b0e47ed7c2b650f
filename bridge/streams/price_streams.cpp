#include "bridge/streams/price_streams.h"

#include <array>
#include <set>

#include "bridge/core/log.h"
#include "bridge/streams/stream_connection.h"
#include "bridge/streams/stream_events.h"
#include "bridge/streams/stream_names.h"
#include "bridge/streams/stream_tasks.h"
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
constexpr const PriceMarket& kFutures = kMarkets[1];
constexpr const PriceMarket& kDelivery = kMarkets[2];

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

// The terminal was told "successfully" before the stream was tried, so a stream that
// cannot be opened is reported to it like one that fails later.
void openFailed(Context& ctx, const PriceMarket& m, const std::string& symbol,
                const std::string& error) {
  write(m, "订阅失败: " + error);
  ctx.sendmsg2qexo(std::string(m.errorKey) + symbol);
}

void subscribe(Context& ctx, streams::StreamState& state, const PriceMarket& m,
               const std::string& symbol, ConnectBudget::Ticket& ticket) {
  auto url =
      streams::offeredStreamUrl(ctx.endpoints, m.family, streams::aggTradeStreamName(symbol));
  if (!url) {
    openFailed(ctx, m, symbol, url.error());
    return;
  }
  streams::waitForBudget(state, m.family, ticket);
  auto conn = streams::StreamConnection::open(*url, streams::streamOptions(ctx, state, m.family));
  if (!conn) {
    openFailed(ctx, m, symbol, conn.error());
    return;
  }
  VLOG(std::string("订阅ws price 成功") + tagOf(m) + "_" + symbol);
  (*conn)->run(
      [&](std::string_view message) -> Status {
        auto ev = streams::parsePriceEvent(message, message.size() + streams::kMessagePadding);
        if (!ev) return fail(ev.error());
        if (!ev->otherEvent.empty()) {
          // A notice such as serverShutdown: the stream still delivers, nothing to report.
          VLOG("ignored event", ev->otherEvent, "on the price stream", tagOf(m) + "_" + symbol);
          return {};
        }
        ctx.sendmsg2qexo(priceMessage(m, symbol, ev->price));
        return {};
      },
      [&](const std::string& error) {
        write(m, "WebSocket错误: " + error);
        ctx.sendmsg2qexo(std::string(m.errorKey) + symbol);
      });
}

void subscribe(Context& ctx, streams::StreamState& state, const PriceMarket& m,
               const std::string& symbol) {
  ConnectBudget::Ticket ticket = state.connectBudget(m.family).join();
  subscribe(ctx, state, m, symbol, ticket);
}

void start(Context& ctx, streams::StreamState& state, const PriceMarket& m,
           const std::string& symbol, streams::BudgetWaits& waits) {
  streams::BudgetTicket ticket = streams::joinBudget(state, m.family);
  waits.add(m.family, *ticket);
  Status st = streams::startStreamTask(
      ctx, state, [&m, symbol, ticket](Context& own, streams::StreamState& ownState) {
        subscribe(own, ownState, m, symbol, *ticket);
      });
  if (!st.ok()) openFailed(ctx, m, symbol, st.error());
}

const PriceMarket& marketOf(Family family) {
  return kMarkets[static_cast<std::size_t>(family)];
}

}  // namespace

void subscribeSpotSingleSymbol(Context& ctx, streams::StreamState& state,
                               const std::string& symbol) {
  subscribe(ctx, state, kSpot, symbol);
}
void subscribeFutureSingleSymbol(Context& ctx, streams::StreamState& state,
                                 const std::string& symbol) {
  subscribe(ctx, state, kFutures, symbol);
}
void subscribeDeleverySingleSymbol(Context& ctx, streams::StreamState& state,
                                   const std::string& symbol) {
  subscribe(ctx, state, kDelivery, symbol);
}

std::string wsprice(Context& ctx, streams::StreamState& state, const std::string& list) {
  std::set<std::string> spotwseds;
  streams::BudgetWaits waits;
  for (const std::string& element : splitAll(list, ';')) {
    if (element.empty()) continue;
    if (const auto tagged = splitTaggedName(element)) {
      const std::string symbol(tagged->name);
      if (const std::string fault = streams::streamNameFault(symbol); !fault.empty()) {
        VLOG("wsprice=" + visibleText(element), "未订阅:", fault);
        continue;
      }
      if (tagged->family != Family::Spot) {
        start(ctx, state, marketOf(tagged->family), symbol, waits);
      } else if (!symbol.empty() && spotwseds.insert(symbol).second) {
        start(ctx, state, kSpot, symbol, waits);
      }
    }
    VLOG("wsprice=" + element);
  }
  streams::logBudgetWaits(state, waits, "WSPRICE");
  return "CTP#MSG=Websocket Price successfully";
}

}  // namespace qex
