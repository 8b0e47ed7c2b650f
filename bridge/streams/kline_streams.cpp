#include "bridge/streams/kline_streams.h"

#include <array>
#include <set>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/core/log.h"
#include "bridge/market/kline_record.h"
#include "bridge/streams/stream_events.h"
#include "bridge/streams/stream_hub.h"
#include "bridge/streams/stream_names.h"
#include "bridge/streams/stream_tasks.h"
#include "bridge/streams/subscription.h"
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
constexpr std::array<KlineMarket, kFamilyCount> kKlineMarkets{{
    {Family::Spot, "CTP#WS_SPOT_KLINE_RE="},
    {Family::Futures, "CTP#WS_FUTUERE_KLINE_RE="},
    {Family::Delivery, "CTP#WS_DELEVERY_KLINE_RE="},
}};
constexpr const KlineMarket& kSpotKlines = kKlineMarkets[0];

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

// The symbol's kline stream of the interval: its texts for the terminal and the log.
streams::Subscription klineSubscription(Context& ctx, const KlineMarket& m,
                                        const std::string& symbol, const std::string& interval) {
  Context* const c = &ctx;
  streams::Subscription sub;
  sub.family = m.family;
  sub.name = streams::klineStreamName(symbol, interval);
  sub.onEvent = [c, &m, symbol, interval](std::string_view message, size_t readable) -> Status {
    auto k = streams::parseKlineEvent(message, readable);
    if (!k) return fail(k.error());
    if (!k->otherEvent.empty()) {
      VLOG("ignored event", k->otherEvent, "on the kline stream",
           tagOf(m) + "_" + symbol + "." + interval);
      return {};
    }
    if (!k->final) return {};  // the kline is still forming
    std::string first;
    if (m.family == Family::Spot) {
      for (const char* tag : {"S", "CM", "IM"}) {
        std::string text = klineMessage(*c, tag, symbol, interval, *k);
        c->sendmsg2qexo(text);
        if (first.empty()) first = std::move(text);
      }
    } else {
      first = klineMessage(*c, tagOf(m), symbol, interval, *k);
      c->sendmsg2qexo(first);
    }
    VLOG(first);
    return {};
  };
  sub.onOpen = [label = tagOf(m) + "_" + symbol] {
    VLOG(std::string("订阅ws kline 成功") + label);
  };
  sub.onOpenFailed = [c, &m, symbol](const std::string& error) {
    openFailed(*c, m, symbol, error);
  };
  sub.onError = [c, &m, symbol](const std::string& error) {
    log::consoleOnly("K线数据错误: " + error);
    c->sendmsg2qexo(std::string(m.errorKey) + symbol);
  };
  return sub;
}

const KlineMarket& klineMarketOf(Family family) {
  return kKlineMarkets[static_cast<std::size_t>(family)];
}

}  // namespace

std::string wsklines(Context& ctx, streams::StreamState& state, const std::string& list) {
  std::set<std::string> spotwseds;
  std::array<std::vector<streams::Subscription>, kFamilyCount> asked;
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
      asked[static_cast<std::size_t>(tagged->family)].push_back(
          klineSubscription(ctx, klineMarketOf(tagged->family), symbol, interval));
      VLOG("wskline" + element);
    } else if (!symbol.empty() && !spotwseds.count(symbol)) {
      asked[static_cast<std::size_t>(Family::Spot)].push_back(
          klineSubscription(ctx, kSpotKlines, symbol, interval));
      VLOG("wskline" + element);
      spotwseds.insert(symbol);
    }
  }
  // Asked for together, they open together on as few connections as the cap allows.
  streams::BudgetWaits waits;
  for (const FamilyRow& row : familyTable()) {
    auto& subs = asked[static_cast<std::size_t>(row.family)];
    if (!subs.empty()) state.hub(row.family).subscribe(ctx, state, std::move(subs), waits);
  }
  streams::logBudgetWaits(state, waits, "WSKLINE");
  return "CTP#MSG=Websocket KLINE successfully";
}

std::string_view klineStreamErrorKey(Family family) {
  return kKlineMarkets[static_cast<std::size_t>(family)].errorKey;
}

}  // namespace qex
