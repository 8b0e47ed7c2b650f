#include "bridge/streams/kline_streams.h"

#include <set>

#include "bridge/hostlink/log.h"
#include "bridge/hostlink/state.h"
#include "bridge/hostlink/terminal_link.h"
#include "bridge/market/kline_record.h"
#include "bridge/streams/stream_connection.h"
#include "bridge/streams/stream_events.h"
#include "bridge/streams/stream_names.h"
#include "common/text.h"

namespace qex {
namespace {

using streams::Market;

struct KlineMarket {
  Market market;
  const char* tag;       // "S", "F", "D" in the success line
  const char* errorKey;  // the stream error message, followed by the symbol
};

constexpr KlineMarket kSpot{Market::Spot, "S", "CTP#WS_SPOT_KLINE_RE="};
constexpr KlineMarket kFutures{Market::Futures, "F", "CTP#WS_FUTUERE_KLINE_RE="};
constexpr KlineMarket kDelivery{Market::Delivery, "D", "CTP#WS_DELEVERY_KLINE_RE="};

std::string klineMessage(const char* tag, const std::string& symbol, const std::string& interval,
                         const streams::KlineEvent& k) {
  std::string out = "CTP#KLINE=";
  market::appendKlineRecord(out, tag, symbol, interval, k.closeTimeMs, qex::timezone_offset, k.open,
                            k.high, k.low, k.close, k.volume);
  return out;
}

// The terminal was told "successfully" before the stream was tried, so a stream that
// cannot be opened is reported to it like one that fails later.
void openFailed(const KlineMarket& m, const std::string& symbol, const std::string& error) {
  log::consoleOnly("订阅失败: " + error);
  sendmsg2qexo(std::string(m.errorKey) + symbol);
}

void subscribe(const KlineMarket& m, const std::string& symbol, const std::string& interval) {
  auto conn = streams::StreamConnection::open(
      streams::streamUrl(m.market, streams::klineStreamName(symbol, interval)));
  if (!conn) {
    openFailed(m, symbol, conn.error());
    return;
  }
  VLOG(std::string("订阅ws kline 成功") + m.tag + "_" + symbol);
  (*conn)->run(
      [&](std::string_view message) -> Status {
        auto k = streams::parseKlineEvent(message, message.size() + streams::kMessagePadding);
        if (!k) return fail(k.error());
        if (!k->otherEvent.empty()) {
          // A notice such as serverShutdown: the stream still delivers, nothing to report.
          VLOG("ignored event", k->otherEvent, "on the kline stream",
               std::string(m.tag) + "_" + symbol + "." + interval);
          return {};
        }
        if (!k->final) return {};  // the kline is still forming
        std::string first;
        if (m.market == Market::Spot) {
          for (const char* tag : {"S", "CM", "IM"}) {
            std::string text = klineMessage(tag, symbol, interval, *k);
            sendmsg2qexo(text);
            if (first.empty()) first = std::move(text);
          }
        } else {
          first = klineMessage(m.tag, symbol, interval, *k);
          sendmsg2qexo(first);
        }
        VLOG(first);
        return {};
      },
      [&](const std::string& error) {
        log::consoleOnly("K线数据错误: " + error);
        sendmsg2qexo(std::string(m.errorKey) + symbol);
      });
}

void start(const KlineMarket& m, const std::string& symbol, const std::string& interval) {
  Status st = streams::startTask([&m, symbol, interval] { subscribe(m, symbol, interval); });
  if (!st.ok()) openFailed(m, symbol, st.error());
}

}  // namespace

void subscribeSpotKline(const std::string& symbol, const std::string& interval) {
  subscribe(kSpot, symbol, interval);
}
void subscribeFutureKline(const std::string& symbol, const std::string& interval) {
  subscribe(kFutures, symbol, interval);
}
void subscribeDeleveryKline(const std::string& symbol, const std::string& interval) {
  subscribe(kDelivery, symbol, interval);
}

std::string wsklines(const std::string& list) {
  std::set<std::string> spotwseds;
  for (const std::string& element : splitAll(list, ';')) {
    if (element.empty()) continue;
    auto parts = splitAll(element, '.');
    if (parts.size() < 2) {
      // Without "." there is no interval at all; the other elements go on. An empty interval
      // ("S_BTCUSDT.") is an interval like any other: the exchange refuses its stream.
      VLOG("wskline 无周期, 跳过: " + element);
      continue;
    }
    const std::string& head = parts[0];
    const std::string& interval = parts[1];
    if (startsWith(head, "S_") || startsWith(head, "CM_") || startsWith(head, "IM_")) {
      std::string symbol = head.substr(head[0] == 'S' ? 2 : 3);
      if (!symbol.empty() && !spotwseds.count(symbol)) {
        start(kSpot, symbol, interval);
        VLOG("wskline" + element);
        spotwseds.insert(symbol);
      }
    } else if (startsWith(head, "D_")) {
      start(kDelivery, head.substr(2), interval);
      VLOG("wskline" + element);
    } else if (startsWith(head, "F_")) {
      start(kFutures, head.substr(2), interval);
      VLOG("wskline" + element);
    }
  }
  return "CTP#MSG=Websocket KLINE successfully";
}

}  // namespace qex
