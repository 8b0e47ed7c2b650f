#include "bridge/streams/kline_streams.h"

#include <array>
#include <cstdint>
#include <optional>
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

std::string klineMessage(int64_t zoneOffset, std::string_view tag, const std::string& symbol,
                         const std::string& interval, const streams::KlineEvent& k) {
  std::string out = "CTP#KLINE=";
  market::appendKlineRecord(out, tag, symbol, interval, k.closeTimeMs, zoneOffset, k.open, k.high,
                            k.low, k.close, k.volume);
  return out;
}

// The stream error message: the market's key and the symbol (not the interval).
streams::Outgoing errorMessage(const KlineMarket& m, const std::string& symbol) {
  return {{std::string(m.errorKey) + symbol}, {}};
}

// The symbol's kline stream of the interval: its texts for the terminal and the log. Each
// closed kline waits in order while the terminal is busy.
streams::Subscription klineSubscription(const Context& ctx, const KlineMarket& m,
                                        const std::string& symbol, const std::string& interval) {
  const Context* const c = &ctx;  // kept alive by the stream tasks; read-only here
  streams::Subscription sub;
  sub.family = m.family;
  sub.name = streams::klineStreamName(symbol, interval);
  sub.label = tagOf(m) + "_" + symbol + "." + interval;
  sub.waiting = streams::Waiting::InOrder;
  sub.onEvent = [c, &m, symbol, interval, label = sub.label](
                    std::string_view message,
                    size_t readable) -> Result<std::optional<streams::Outgoing>> {
    auto k = streams::parseKlineEvent(message, readable);
    if (!k) return fail(k.error());
    if (!k->otherEvent.empty()) {
      VLOG("ignored event", k->otherEvent, "on the kline stream", label);
      return std::optional<streams::Outgoing>();
    }
    if (!k->final) return std::optional<streams::Outgoing>();  // the kline is still forming
    streams::Outgoing out;
    if (m.family == Family::Spot) {
      for (const char* tag : {"S", "CM", "IM"}) {
        out.texts.push_back(klineMessage(c->timezone_offset, tag, symbol, interval, *k));
      }
    } else {
      out.texts.push_back(klineMessage(c->timezone_offset, tagOf(m), symbol, interval, *k));
    }
    out.logAfter = out.texts.front();
    return std::optional<streams::Outgoing>(std::move(out));
  };
  sub.onOpen = [label = tagOf(m) + "_" + symbol] {
    VLOG(std::string("订阅ws kline 成功") + label);
  };
  // The terminal was told "successfully" before the stream was tried, so a stream that
  // cannot be opened is reported to it like one that fails later.
  sub.onOpenFailed = [&m, symbol](const std::string& error) {
    log::consoleOnly("订阅失败: " + error);
    return errorMessage(m, symbol);
  };
  sub.onError = [&m, symbol](const std::string& error) {
    log::consoleOnly("K线数据错误: " + error);
    return errorMessage(m, symbol);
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
