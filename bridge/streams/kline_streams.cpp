#include "bridge/streams/kline_streams.h"

#include <array>
#include <set>

#include "bridge/core/context.h"
#include "bridge/core/log.h"
#include "bridge/market/kline_record.h"
#include "bridge/streams/stream_connection.h"
#include "bridge/streams/stream_events.h"
#include "bridge/streams/stream_names.h"
#include "bridge/streams/stream_tasks.h"
#include "common/text.h"

namespace qex {
namespace {

struct KlineMarket {
  Family family;
  const char* errorKey;  // the stream error message, followed by the symbol
};

// The family's tag, as the success line and the records name the stream.
std::string tagOf(const KlineMarket& m) {
  return std::string(familyRow(m.family).tag);
}

// One stream market per family, in the families' order.
constexpr std::array<KlineMarket, kFamilyCount> kMarkets{{
    {Family::Spot, "CTP#WS_SPOT_KLINE_RE="},
    {Family::Futures, "CTP#WS_FUTUERE_KLINE_RE="},
    {Family::Delivery, "CTP#WS_DELEVERY_KLINE_RE="},
}};
constexpr const KlineMarket& kSpot = kMarkets[0];
constexpr const KlineMarket& kFutures = kMarkets[1];
constexpr const KlineMarket& kDelivery = kMarkets[2];

std::string klineMessage(const Context& ctx, std::string_view tag, const std::string& symbol,
                         const std::string& interval, const streams::KlineEvent& k) {
  std::string out = "CTP#KLINE=";
  market::appendKlineRecord(out, tag, symbol, interval, k.closeTimeMs, ctx.timezone_offset, k.open,
                            k.high, k.low, k.close, k.volume);
  return out;
}

// The terminal was told "successfully" before the stream was tried, so a stream that
// cannot be opened is reported to it like one that fails later.
void openFailed(Context& ctx, const KlineMarket& m, const std::string& symbol,
                const std::string& error) {
  log::consoleOnly("订阅失败: " + error);
  ctx.sendmsg2qexo(std::string(m.errorKey) + symbol);
}

void subscribe(Context& ctx, streams::StreamState& state, const KlineMarket& m,
               const std::string& symbol, const std::string& interval,
               ConnectBudget::Ticket& ticket) {
  auto url = streams::offeredStreamUrl(ctx.endpoints, m.family,
                                       streams::klineStreamName(symbol, interval));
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
  VLOG(std::string("订阅ws kline 成功") + tagOf(m) + "_" + symbol);
  (*conn)->run(
      [&](std::string_view message) -> Status {
        auto k = streams::parseKlineEvent(message, message.size() + streams::kMessagePadding);
        if (!k) return fail(k.error());
        if (!k->otherEvent.empty()) {
          // A notice such as serverShutdown: the stream still delivers, nothing to report.
          VLOG("ignored event", k->otherEvent, "on the kline stream",
               tagOf(m) + "_" + symbol + "." + interval);
          return {};
        }
        if (!k->final) return {};  // the kline is still forming
        std::string first;
        if (m.family == Family::Spot) {
          for (const char* tag : {"S", "CM", "IM"}) {
            std::string text = klineMessage(ctx, tag, symbol, interval, *k);
            ctx.sendmsg2qexo(text);
            if (first.empty()) first = std::move(text);
          }
        } else {
          first = klineMessage(ctx, tagOf(m), symbol, interval, *k);
          ctx.sendmsg2qexo(first);
        }
        VLOG(first);
        return {};
      },
      [&](const std::string& error) {
        log::consoleOnly("K线数据错误: " + error);
        ctx.sendmsg2qexo(std::string(m.errorKey) + symbol);
      });
}

void subscribe(Context& ctx, streams::StreamState& state, const KlineMarket& m,
               const std::string& symbol, const std::string& interval) {
  ConnectBudget::Ticket ticket = state.connectBudget(m.family).join();
  subscribe(ctx, state, m, symbol, interval, ticket);
}

void start(Context& ctx, streams::StreamState& state, const KlineMarket& m,
           const std::string& symbol, const std::string& interval, streams::BudgetWaits& waits) {
  streams::BudgetTicket ticket = streams::joinBudget(state, m.family);
  waits.add(m.family, *ticket);
  Status st = streams::startStreamTask(
      ctx, state, [&m, symbol, interval, ticket](Context& own, streams::StreamState& ownState) {
        subscribe(own, ownState, m, symbol, interval, *ticket);
      });
  if (!st.ok()) openFailed(ctx, m, symbol, st.error());
}

const KlineMarket& marketOf(Family family) {
  return kMarkets[static_cast<std::size_t>(family)];
}

}  // namespace

void subscribeSpotKline(Context& ctx, streams::StreamState& state, const std::string& symbol,
                        const std::string& interval) {
  subscribe(ctx, state, kSpot, symbol, interval);
}
void subscribeFutureKline(Context& ctx, streams::StreamState& state, const std::string& symbol,
                          const std::string& interval) {
  subscribe(ctx, state, kFutures, symbol, interval);
}
void subscribeDeleveryKline(Context& ctx, streams::StreamState& state, const std::string& symbol,
                            const std::string& interval) {
  subscribe(ctx, state, kDelivery, symbol, interval);
}

std::string wsklines(Context& ctx, streams::StreamState& state, const std::string& list) {
  std::set<std::string> spotwseds;
  streams::BudgetWaits waits;
  for (const std::string& element : splitAll(list, ';')) {
    if (element.empty()) continue;
    auto parts = splitAll(element, '.');
    if (parts.size() < 2) {
      // Without "." there is no interval at all; the other elements go on. An empty interval
      // ("S_BTCUSDT.") is an interval like any other: the exchange refuses its stream.
      VLOG("wskline 无周期, 跳过: " + element);
      continue;
    }
    const std::string& interval = parts[1];
    const auto tagged = splitTaggedName(parts[0]);
    if (!tagged) continue;  // no known tag: nothing opened, nothing logged
    const std::string symbol(tagged->name);
    if (const std::string fault = streams::streamNameFault(symbol, interval); !fault.empty()) {
      VLOG("wskline" + visibleText(element), "未订阅:", fault);
      continue;
    }
    if (tagged->family != Family::Spot) {
      start(ctx, state, marketOf(tagged->family), symbol, interval, waits);
      VLOG("wskline" + element);
    } else if (!symbol.empty() && !spotwseds.count(symbol)) {
      start(ctx, state, kSpot, symbol, interval, waits);
      VLOG("wskline" + element);
      spotwseds.insert(symbol);
    }
  }
  streams::logBudgetWaits(state, waits, "WSKLINE");
  return "CTP#MSG=Websocket KLINE successfully";
}

}  // namespace qex
