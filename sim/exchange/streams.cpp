#include "sim/exchange/streams.h"

#include <simdjson.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "sim/exchange/sim.h"

namespace exsim {

namespace net = boost::asio;

namespace {
constexpr size_t kQueueCap = 10000;  // a reader that falls this far behind loses feed events
constexpr size_t kOversize = 700000;

net::awaitable<void> sleepMs(int64_t ms) {
  net::steady_timer t(co_await net::this_coro::executor);
  t.expires_after(std::chrono::milliseconds(ms < 1 ? 1 : ms));
  boost::system::error_code ec;
  co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
}
}  // namespace

void StreamConn::push(Outgoing o) {
  if (closed) return;
  queue.push_back(std::move(o));
  wake.cancel();
}

StreamHub::StreamHub(net::io_context& io, Sim& sim) : io_(io), sim_(sim) {}

std::optional<StreamRoute> routeOf(const std::string& path) {
  // Longest prefix first: /futures/market before /futures.
  static const StreamRoute kRoutes[] = {{"/spot", "spot", "", false},
                                        {"/futures/market", "futures", "", false},
                                        {"/futures", "futures", "", true},
                                        {"/delivery", "delivery", "", false}};
  for (const StreamRoute& r : kRoutes) {
    const std::string head = r.route + "/ws/";
    if (path.size() > head.size() && path.compare(0, head.size(), head) == 0) {
      StreamRoute out = r;
      // Names come percent-encoded where they hold other scripts ("%E5%B8%81...usdt@aggTrade").
      out.name = urlDecode(path.substr(head.size()));
      if (out.name.empty()) return std::nullopt;
      return out;
    }
  }
  return std::nullopt;
}

bool StreamHub::accepts(const StreamRoute& r) const {
  return !refused_.count(r.market + "/" + r.name);
}

bool StreamHub::admitAttempt(const StreamRoute& r) {
  const StreamBudget& budget = sim_.options().streamBudget;
  if (budget.attempts <= 0) return true;
  const int64_t now = wallMs();
  auto& times = attempts_[r.market];
  while (!times.empty() && now - times.front() >= budget.windowMs) times.pop_front();
  if (static_cast<int>(times.size()) >= budget.attempts) return false;
  times.push_back(now);
  return true;
}

std::shared_ptr<StreamConn> StreamHub::open(const StreamRoute& r) {
  auto c = std::make_shared<StreamConn>(io_);
  c->route = r.route;
  c->market = r.market;
  c->name = r.name;
  c->silent = r.silent;
  const std::string& market = r.market;
  const std::string& name = r.name;
  Market m = market == "futures"    ? Market::Futures
             : market == "delivery" ? Market::Delivery
                                    : Market::Spot;
  size_t at = name.find('@');
  if (market == "spot" && name == "bench@aggTrade") {
    c->bench = true;
  } else if (at != std::string::npos) {
    std::string sym = upper(name.substr(0, at));  // ASCII letters alone change case
    std::string kind = name.substr(at + 1);
    c->symbol = sim_.market().find(m, sym);
    if (kind == "aggTrade") {
      c->aggTrade = true;
    } else if (kind.rfind("kline_", 0) == 0) {
      c->interval = findInterval(kind.substr(6), m);
    }
  }
  // Drop entries of connections that have gone.
  std::erase_if(conns_, [](auto& w) { return w.expired(); });
  conns_.push_back(c);
  startFeeds(c);
  return c;
}

void StreamHub::closed(const std::shared_ptr<StreamConn>& c) {
  c->closed = true;
  c->wake.cancel();
}

std::string StreamHub::benchEvent() {
  // "E" carries the send time in microseconds so readers can measure latency.
  // The price moves on every event, as a busy market's does: a constant one would compress
  // to almost nothing.
  int64_t id = ++benchId_;
  const uint64_t cents = (static_cast<uint64_t>(id) * 2654435761u) % 1000000;
  char price[32];
  std::snprintf(price, sizeof price, "%llu.%02llu000000",
                static_cast<unsigned long long>(40000 + cents / 100),
                static_cast<unsigned long long>(cents % 100));
  std::string o = "{\"e\":\"aggTrade\",\"E\":" + std::to_string(wallUs()) +
                  ",\"s\":\"BENCH\",\"a\":" + std::to_string(id) + ",\"p\":\"" + price +
                  "\",\"q\":\"0.00100000\",\"f\":" + std::to_string(id) +
                  ",\"l\":" + std::to_string(id) + ",\"T\":" + std::to_string(wallMs()) +
                  ",\"m\":true,\"M\":true}";
  return o;
}

std::string StreamHub::aggTradeEvent(StreamConn& c, int64_t now) {
  const SymbolInfo& s = *c.symbol;
  double p = sim_.market().price(s, now);
  double u = sim_.market().noise(s, static_cast<uint64_t>(nextAggId_));
  double q = s.market == Market::Delivery ? std::floor(1 + u * 20)
                                          : std::max(s.minQty, (2e3 * u + 10) / p);
  q = std::round(q / s.stepQty) * s.stepQty;
  int64_t first = nextTradeId_;
  nextTradeId_ += 1 + static_cast<int64_t>(u * 3);
  std::string o = "{\"e\":\"aggTrade\",\"E\":" + std::to_string(now) +
                  ",\"s\":" + jsonStr(s.symbol) + ",\"a\":" + std::to_string(nextAggId_++) +
                  ",\"p\":\"" + dec(p, s.priceDecimals) + "\",\"q\":\"" + dec(q, s.qtyDecimals) +
                  "\",\"f\":" + std::to_string(first) +
                  ",\"l\":" + std::to_string(nextTradeId_ - 1) +
                  ",\"T\":" + std::to_string(now - 1) + ",\"m\":" + (u < 0.5 ? "true" : "false");
  if (s.market == Market::Spot) o += ",\"M\":true";
  return o + "}";
}

std::string StreamHub::klineEvent(StreamConn& c, int64_t open, int64_t now, bool final) {
  const SymbolInfo& s = *c.symbol;
  Kline k = sim_.market().kline(s, *c.interval, open, final ? INT64_MAX : now);
  int pd = s.priceDecimals, qd = s.qtyDecimals, qqd = s.market == Market::Futures ? 5 : 8;
  int64_t firstId = 100000 + (open / 1000) % 1000000;
  std::string o = "{\"e\":\"kline\",\"E\":" + std::to_string(now) + ",\"s\":" + jsonStr(s.symbol);
  if (s.market == Market::Delivery) o += ",\"ps\":" + jsonStr(s.pair);
  o += ",\"k\":{\"t\":" + std::to_string(k.openTime) + ",\"T\":" + std::to_string(k.closeTime) +
       ",\"s\":" + jsonStr(s.symbol) + ",\"i\":\"" + std::string(c.interval->text) +
       "\",\"f\":" + std::to_string(firstId) + ",\"L\":" + std::to_string(firstId + k.trades - 1) +
       ",\"o\":\"" + dec(k.open, pd) + "\",\"c\":\"" + dec(k.close, pd) + "\",\"h\":\"" +
       dec(k.high, pd) + "\",\"l\":\"" + dec(k.low, pd) + "\",\"v\":\"" + dec(k.volume, qd) +
       "\",\"n\":" + std::to_string(k.trades) + ",\"x\":" + (final ? "true" : "false") +
       ",\"q\":\"" + dec(k.quoteVolume, qqd) + "\",\"V\":\"" + dec(k.takerBase, qd) +
       "\",\"Q\":\"" + dec(k.takerQuote, qqd) + "\",\"B\":\"0\"}}";
  return o;
}

void StreamHub::startFeeds(std::shared_ptr<StreamConn> c) {
  std::weak_ptr<StreamConn> weak = c;
  // As the exchange pings: spot every 20 s, futures and delivery every 3 minutes, unless one
  // interval is given for all.
  const int pingSeconds = sim_.options().pingSeconds > 0 ? sim_.options().pingSeconds
                          : c->market == "spot"          ? 20
                                                         : 180;
  int pingMs = pingSeconds * 1000;
  if (pingMs > 0) {
    net::co_spawn(
        io_,
        [weak, pingMs, this]() -> net::awaitable<void> {
          for (;;) {
            co_await sleepMs(pingMs);
            auto c = weak.lock();
            if (!c || c->closed) co_return;
            if (!c->pingsStopped) c->push({Outgoing::Ping, std::to_string(sim_.now())});
          }
        },
        net::detached);
  }
  double rate = sim_.options().streamRate;
  if (rate <= 0 || !c->symbol || c->silent) return;
  if (c->aggTrade) {
    int64_t gap = static_cast<int64_t>(1000.0 / rate);
    net::co_spawn(
        io_,
        [weak, gap, this]() -> net::awaitable<void> {
          for (;;) {
            co_await sleepMs(gap);
            auto c = weak.lock();
            if (!c || c->closed) co_return;
            if (c->queue.size() < kQueueCap)
              c->push({Outgoing::Text, aggTradeEvent(*c, sim_.now())});
          }
        },
        net::detached);
  } else if (c->interval) {
    int upd = std::max(sim_.options().klineUpdateMs, 10);
    net::co_spawn(
        io_,
        [weak, upd, this]() -> net::awaitable<void> {
          int64_t open = -1;
          for (;;) {
            int64_t wait = upd;
            {
              auto c = weak.lock();
              if (!c || c->closed) co_return;
              int64_t now = sim_.now();
              if (open < 0) open = MarketData::alignOpen(*c->interval, now);
              int64_t next = MarketData::nextOpen(*c->interval, open);
              wait = std::min<int64_t>(upd, next - now);
            }
            co_await sleepMs(wait);
            auto c = weak.lock();
            if (!c || c->closed) co_return;
            int64_t now = sim_.now();
            int64_t next = MarketData::nextOpen(*c->interval, open);
            if (now >= next) {
              c->push({Outgoing::Text, klineEvent(*c, open, now, true)});
              open = MarketData::alignOpen(*c->interval, now);
            } else if (c->queue.size() < kQueueCap) {
              c->push({Outgoing::Text, klineEvent(*c, open, now, false)});
            }
          }
        },
        net::detached);
  }
}

std::pair<bool, std::string> StreamHub::control(const std::string& jsonBody) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  simdjson::padded_string padded(jsonBody);
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS || !doc.is_object())
    return {false, "body must be a JSON object"};
  std::string_view pathV, nameV, actionV, dataV;
  bool hasPath = doc["path"].get(pathV) == simdjson::SUCCESS;
  bool hasName = doc["name"].get(nameV) == simdjson::SUCCESS;
  if (doc["action"].get(actionV) != simdjson::SUCCESS) return {false, "stream needs an action"};
  bool hasData = doc["data"].get(dataV) == simdjson::SUCCESS;
  std::string market, route, name;
  if (hasPath) {
    auto r = routeOf(std::string(pathV));
    if (!r) return {false, "bad stream path"};
    market = r->market;
    route = r->route;
    name = r->name;
  } else if (hasName) {
    name = std::string(nameV);
  } else {
    return {false, "stream needs a path or a name"};
  }
  std::string action(actionV);
  if (action == "refuse") {
    for (const char* m : {"spot", "futures", "delivery"})
      if (market.empty() || market == m) refused_.insert(std::string(m) + "/" + name);
    return {true, "{\"ok\":true,\"connections\":0}"};
  }
  static const char* kActions[] = {"close", "malformed", "oversize", "stop_pings",
                                   "ping",  "emit",      "shutdown"};
  bool known = false;
  for (auto* a : kActions) known |= action == a;
  if (!known) return {false, "unknown stream action"};
  int n = 0;
  for (auto& w : conns_) {
    auto c = w.lock();
    if (!c || c->closed || c->name != name || (!route.empty() && c->route != route)) continue;
    ++n;
    // The legacy USD-M root never carries an event, however it is asked to.
    if (c->silent && (action == "emit" || action == "malformed" || action == "oversize")) continue;
    if (action == "close") {
      c->push({Outgoing::Close, {}});
    } else if (action == "malformed") {
      c->push({Outgoing::Text, "{\"e\":\"aggTrade\",\"E\":17,\"s\":"});
    } else if (action == "oversize") {
      std::string big = "{\"e\":\"aggTrade\",\"pad\":\"";
      big.append(kOversize, 'x');
      big += "\"}";
      c->push({Outgoing::Text, std::move(big)});
    } else if (action == "stop_pings") {
      c->pingsStopped = true;
    } else if (action == "ping") {
      c->push({Outgoing::Ping,
               hasData ? std::string(dataV.substr(0, 125)) : std::to_string(sim_.now())});
    } else if (action == "shutdown") {
      // The exchange's notice before a planned disconnect; the stream goes on delivering.
      c->push(
          {Outgoing::Text, "{\"e\":\"serverShutdown\",\"E\":" + std::to_string(sim_.now()) + "}"});
    } else if (action == "emit") {
      c->push({Outgoing::Text, std::string(dataV)});
    }
  }
  return {true, "{\"ok\":true,\"connections\":" + std::to_string(n) + "}"};
}

void StreamHub::reset() {
  refused_.clear();
  attempts_.clear();
}

}  // namespace exsim
