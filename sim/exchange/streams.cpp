#include "sim/exchange/streams.h"

#include <simdjson.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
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

std::string StreamConn::framed(const std::string& name, const std::string& event) const {
  if (!combined) return event;
  return "{\"stream\":" + jsonStr(name) + ",\"data\":" + event + "}";
}

StreamHub::StreamHub(net::io_context& io, Sim& sim) : io_(io), sim_(sim) {}

int clientMessagesPerSecond(const std::string& market) {
  return market == "spot" ? 5 : 10;
}

namespace {

std::vector<std::string> splitNames(std::string_view list) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= list.size()) {
    size_t slash = list.find('/', at);
    if (slash == std::string_view::npos) slash = list.size();
    if (slash > at) out.push_back(urlDecode(list.substr(at, slash - at)));
    at = slash + 1;
  }
  return out;
}

}  // namespace

std::optional<StreamRoute> routeOf(const std::string& path, const std::string& query) {
  // Longest prefix first: /futures/market before /futures. COIN-M answers at its root and at
  // the routed /market path alike (the sources differ on which one the exchange serves).
  static const StreamRoute kRoutes[] = {{"/spot", "spot", {}, false, false},
                                        {"/futures/market", "futures", {}, false, false},
                                        {"/futures", "futures", {}, false, true},
                                        {"/delivery/market", "delivery", {}, false, false},
                                        {"/delivery", "delivery", {}, false, false}};
  for (const StreamRoute& r : kRoutes) {
    if (path.compare(0, r.route.size(), r.route) != 0) continue;
    const std::string rest = path.substr(r.route.size());
    StreamRoute out = r;
    if (rest == "/ws" || rest == "/ws/") return out;
    if (rest.rfind("/ws/", 0) == 0) {
      out.names.push_back(urlDecode(rest.substr(4)));
      return out;
    }
    if (rest == "/stream" || rest == "/stream/") {
      out.combined = true;
      constexpr std::string_view kKey = "streams=";
      for (std::string_view q = query; !q.empty();) {
        const size_t amp = q.find('&');
        const std::string_view pair = q.substr(0, amp);
        if (pair.substr(0, kKey.size()) == kKey) out.names = splitNames(pair.substr(kKey.size()));
        if (amp == std::string_view::npos) break;
        q = q.substr(amp + 1);
      }
      return out;
    }
  }
  return std::nullopt;
}

bool StreamHub::accepts(const StreamRoute& r) const {
  for (const std::string& name : r.names) {
    if (refused_.count(r.market + "/" + name)) return false;
  }
  return true;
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
  c->combined = r.combined;
  c->silent = r.silent;
  // The bench stream, alone at /spot/ws/bench@aggTrade or among others in the shared form,
  // fills every moment the connection has nothing else to send.
  c->bench = r.market == "spot" &&
             std::find(r.names.begin(), r.names.end(), "bench@aggTrade") != r.names.end() &&
             (r.combined || r.names.size() == 1);
  // Drop entries of connections that have gone.
  std::erase_if(conns_, [](auto& w) { return w.expired(); });
  conns_.push_back(c);
  startPings(c);
  if (maxAgeMs_ > 0) startAgeLimit(c, maxAgeMs_);
  for (const std::string& name : r.names) {
    if (!(c->bench && name == "bench@aggTrade")) addFeed(c, name);
  }
  return c;
}

bool StreamHub::wellFormed(const std::string& market, const std::string& name) const {
  if (refused_.count(market + "/" + name)) return false;
  const size_t at = name.find('@');
  if (at == 0 || at == std::string::npos) return false;
  const std::string kind = name.substr(at + 1);
  if (kind == "aggTrade") return true;
  const Market m = market == "futures"    ? Market::Futures
                   : market == "delivery" ? Market::Delivery
                                          : Market::Spot;
  return kind.rfind("kline_", 0) == 0 && findInterval(kind.substr(6), m) != nullptr;
}

bool StreamHub::countClientMessage(StreamConn& c) {
  const int64_t now = wallMs();
  while (!c.received.empty() && now - c.received.front() >= 1000) c.received.pop_front();
  c.received.push_back(now);
  return static_cast<int>(c.received.size()) <= clientMessagesPerSecond(c.market);
}

void StreamHub::clientText(const std::shared_ptr<StreamConn>& c, const std::string& text) {
  ++c->clientTexts;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  simdjson::padded_string padded(text);
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS || !doc.is_object()) {
    c->push({Outgoing::Text, "{\"error\":{\"code\":3,\"msg\":\"Invalid JSON\"}}"});
    return;
  }
  uint64_t id = 0;
  if (doc["id"].get(id) != simdjson::SUCCESS) {
    c->push({Outgoing::Text,
             "{\"error\":{\"code\":2,\"msg\":\"Invalid request: request ID must be an unsigned "
             "integer\"}}"});
    return;
  }
  const std::string idText = std::to_string(id);
  const auto refuse = [&](const std::string& msg) {
    c->push({Outgoing::Text,
             "{\"error\":{\"code\":2,\"msg\":" + jsonStr(msg) + "},\"id\":" + idText + "}"});
  };
  std::string_view method;
  if (doc["method"].get(method) != simdjson::SUCCESS)
    return refuse("Invalid request: missing field `method`");
  if (method == "LIST_SUBSCRIPTIONS") {
    std::string list;
    for (const auto& [name, feed] : c->feeds) list += (list.empty() ? "" : ",") + jsonStr(name);
    c->push({Outgoing::Text, "{\"result\":[" + list + "],\"id\":" + idText + "}"});
    return;
  }
  if (method != "SUBSCRIBE" && method != "UNSUBSCRIBE") {
    return refuse("Invalid request: unknown variant " + std::string(method) +
                  ", expected one of SUBSCRIBE, UNSUBSCRIBE, LIST_SUBSCRIPTIONS, SET_PROPERTY, "
                  "GET_PROPERTY");
  }
  simdjson::dom::array params;
  if (doc["params"].get(params) != simdjson::SUCCESS)
    return refuse("Invalid request: invalid stream");
  std::vector<std::string> names;
  for (simdjson::dom::element e : params) {
    std::string_view name;
    if (e.get(name) != simdjson::SUCCESS) return refuse("Invalid request: invalid stream");
    names.emplace_back(name);
  }
  if (method == "UNSUBSCRIBE") {
    for (const std::string& name : names) {
      if (auto it = c->feeds.find(name); it != c->feeds.end()) {
        it->second->live = false;
        c->feeds.erase(it);
      }
    }
  } else {
    // The whole message is refused when one name is not a stream, as the exchange does.
    for (const std::string& name : names) {
      if (!wellFormed(c->market, name)) return refuse("Invalid request: invalid stream");
    }
    size_t after = c->feeds.size();
    for (const std::string& name : names) after += c->feeds.count(name) ? 0 : 1;
    if (after > kStreamsPerConnection) {
      return refuse("Invalid request: a connection carries at most 1024 streams");
    }
    // Set by control: a SUBSCRIBE that carries such a name is left unanswered (and subscribes
    // nothing), or answered with another id.
    const auto marked = [&](const std::set<std::string>& set) {
      return std::any_of(names.begin(), names.end(),
                         [&](const std::string& n) { return set.count(c->market + "/" + n); });
    };
    if (marked(unanswered_)) return;
    for (const std::string& name : names) {
      if (!c->feeds.count(name)) addFeed(c, name);
    }
    if (marked(wrongId_)) {
      c->push({Outgoing::Text, "{\"result\":null,\"id\":" + std::to_string(id + 1000) + "}"});
      return;
    }
  }
  c->push({Outgoing::Text, "{\"result\":null,\"id\":" + idText + "}"});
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

std::string StreamHub::aggTradeEvent(Feed& f, int64_t now) {
  const SymbolInfo& s = *f.symbol;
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

std::string StreamHub::klineEvent(Feed& f, int64_t open, int64_t now, bool final) {
  const SymbolInfo& s = *f.symbol;
  Kline k = sim_.market().kline(s, *f.interval, open, final ? INT64_MAX : now);
  int pd = s.priceDecimals, qd = s.qtyDecimals, qqd = s.market == Market::Futures ? 5 : 8;
  int64_t firstId = 100000 + (open / 1000) % 1000000;
  std::string o = "{\"e\":\"kline\",\"E\":" + std::to_string(now) + ",\"s\":" + jsonStr(s.symbol);
  if (s.market == Market::Delivery) o += ",\"ps\":" + jsonStr(s.pair);
  o += ",\"k\":{\"t\":" + std::to_string(k.openTime) + ",\"T\":" + std::to_string(k.closeTime) +
       ",\"s\":" + jsonStr(s.symbol) + ",\"i\":\"" + std::string(f.interval->text) +
       "\",\"f\":" + std::to_string(firstId) + ",\"L\":" + std::to_string(firstId + k.trades - 1) +
       ",\"o\":\"" + dec(k.open, pd) + "\",\"c\":\"" + dec(k.close, pd) + "\",\"h\":\"" +
       dec(k.high, pd) + "\",\"l\":\"" + dec(k.low, pd) + "\",\"v\":\"" + dec(k.volume, qd) +
       "\",\"n\":" + std::to_string(k.trades) + ",\"x\":" + (final ? "true" : "false") +
       ",\"q\":\"" + dec(k.quoteVolume, qqd) + "\",\"V\":\"" + dec(k.takerBase, qd) +
       "\",\"Q\":\"" + dec(k.takerQuote, qqd) + "\",\"B\":\"0\"}}";
  return o;
}

void StreamHub::startPings(std::shared_ptr<StreamConn> c) {
  std::weak_ptr<StreamConn> weak = c;
  // As the exchange pings: spot every 20 s, futures and delivery every 3 minutes, unless one
  // interval is given for all.
  const int pingSeconds = sim_.options().pingSeconds > 0 ? sim_.options().pingSeconds
                          : c->market == "spot"          ? 20
                                                         : 180;
  const int pingMs = pingSeconds * 1000;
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

std::vector<std::shared_ptr<StreamConn>> StreamHub::carriers(const std::string& market,
                                                             const std::string& name,
                                                             const std::string& route) {
  std::vector<std::shared_ptr<StreamConn>> out;
  for (auto& w : conns_) {
    auto c = w.lock();
    if (!c || c->closed || c->silent || c->market != market) continue;
    if (!route.empty() && c->route != route) continue;
    const auto it = c->feeds.find(name);
    if ((it != c->feeds.end() && it->second->live) || (c->bench && name == "bench@aggTrade")) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

Source& StreamHub::source(const std::string& market, const std::string& name) {
  auto& s = sources_[market + "/" + name];
  if (!s) {
    s = std::make_shared<Source>();
    s->market = market;
    s->feed.name = name;
  }
  return *s;
}

void StreamHub::startFlood(const std::string& market, const std::string& route,
                           const std::string& stream, std::string event, double rate, int64_t count,
                           std::chrono::microseconds phase) {
  if (event.empty()) {
    event = R"({"e":"aggTrade","E":1700000000000,"s":"FLOOD","a":{n},"p":"{n}","q":"0.010",)"
            R"("f":1,"l":1,"T":1700000000000,"m":false,"M":true})";
  }
  net::co_spawn(
      io_,
      [this, market, route, stream, event, rate, count, phase]() -> net::awaitable<void> {
        // Each event is due at its own time from the start, so a late wake-up catches up.
        const auto start = std::chrono::steady_clock::now() + phase;
        net::steady_timer timer(co_await net::this_coro::executor);
        for (int64_t n = 1; n <= count; ++n) {
          timer.expires_at(start + std::chrono::microseconds(static_cast<int64_t>(
                                       static_cast<double>(n - 1) * 1e6 / rate)));
          boost::system::error_code ec;
          co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
          const auto to = carriers(market, stream, route);
          if (to.empty()) co_return;
          std::string text = event;
          for (const auto& [mark, value] :
               {std::pair<const char*, std::string>{"{n}", std::to_string(n)},
                {"{t}", std::to_string(wallUs())}}) {
            for (size_t at = text.find(mark); at != std::string::npos;
                 at = text.find(mark, at + value.size())) {
              text.replace(at, 3, value);
            }
          }
          Source& s = source(market, stream);
          ++s.sent;
          s.last = n;
          for (const auto& c : to) c->push({Outgoing::Text, c->framed(stream, text)});
        }
      },
      net::detached);
}

void StreamHub::addFeed(const std::shared_ptr<StreamConn>& c, const std::string& name) {
  auto f = std::make_shared<Feed>();
  f->name = name;
  const Market m = c->market == "futures"    ? Market::Futures
                   : c->market == "delivery" ? Market::Delivery
                                             : Market::Spot;
  if (size_t at = name.find('@'); at != std::string::npos) {
    std::string sym = upper(name.substr(0, at));
    std::string kind = name.substr(at + 1);
    f->symbol = sim_.market().find(m, sym);
    // Benchmarks subscribe to many more symbols than the simulator lists.
    if (!f->symbol && sim_.options().feedAnySymbol) {
      f->symbol = sim_.market().find(m, m == Market::Delivery ? "BTCUSD_PERP" : "BTCUSDT");
    }
    if (kind == "aggTrade") {
      f->aggTrade = true;
    } else if (kind.rfind("kline_", 0) == 0) {
      f->interval = findInterval(kind.substr(6), m);
    }
  }
  c->feeds[name] = f;
  if (sim_.options().streamRate <= 0 || !f->symbol || c->silent) return;
  if (!f->aggTrade && !f->interval) return;
  auto& s = sources_[c->market + "/" + name];
  if (!s) {
    s = std::make_shared<Source>();
    s->market = c->market;
  }
  s->feed = *f;
  if (!s->running) startSource(s);
}

// The name's one generator: it runs while a connection carries the name and sends each event
// to all of them.
void StreamHub::startSource(const std::shared_ptr<Source>& src) {
  src->running = true;
  if (src->feed.aggTrade) {
    const auto gap = static_cast<int64_t>(1000.0 / sim_.options().streamRate);
    net::co_spawn(
        io_,
        [src, gap, this]() -> net::awaitable<void> {
          for (;;) {
            co_await sleepMs(gap);
            const auto to = carriers(src->market, src->feed.name);
            if (to.empty()) break;
            const std::string event = aggTradeEvent(src->feed, sim_.now());
            ++src->sent;
            src->last = nextAggId_ - 1;
            for (const auto& c : to) {
              if (c->queue.size() < kQueueCap)
                c->push({Outgoing::Text, c->framed(src->feed.name, event)});
            }
          }
          src->running = false;
        },
        net::detached);
    return;
  }
  const int upd = std::max(sim_.options().klineUpdateMs, 10);
  net::co_spawn(
      io_,
      [src, upd, this]() -> net::awaitable<void> {
        const Interval& interval = *src->feed.interval;
        int64_t open = MarketData::alignOpen(interval, sim_.now());
        for (;;) {
          const int64_t next = MarketData::nextOpen(interval, open);
          co_await sleepMs(std::min<int64_t>(upd, next - sim_.now()));
          const auto to = carriers(src->market, src->feed.name);
          if (to.empty()) break;
          const int64_t now = sim_.now();
          if (now >= next) {
            const std::string event = klineEvent(src->feed, open, now, true);
            ++src->sent;
            src->last = open;
            for (const auto& c : to) c->push({Outgoing::Text, c->framed(src->feed.name, event)});
            open = MarketData::alignOpen(interval, now);
          } else {
            const std::string event = klineEvent(src->feed, open, now, false);
            for (const auto& c : to) {
              if (c->queue.size() < kQueueCap)
                c->push({Outgoing::Text, c->framed(src->feed.name, event)});
            }
          }
        }
        src->running = false;
      },
      net::detached);
}

void StreamHub::startAgeLimit(const std::shared_ptr<StreamConn>& c, int64_t ageMs) {
  std::weak_ptr<StreamConn> weak = c;
  net::co_spawn(
      io_,
      [weak, ageMs]() -> net::awaitable<void> {
        co_await sleepMs(ageMs);
        if (auto c = weak.lock(); c && !c->closed) c->push({Outgoing::Close, {}});
      },
      net::detached);
}

std::pair<bool, std::string> StreamHub::control(const std::string& jsonBody) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  simdjson::padded_string padded(jsonBody);
  if (parser.parse(padded).get(doc) != simdjson::SUCCESS || !doc.is_object())
    return {false, "body must be a JSON object"};
  std::string_view pathV, nameV, actionV, dataV, marketV;
  bool hasPath = doc["path"].get(pathV) == simdjson::SUCCESS;
  bool hasName = doc["name"].get(nameV) == simdjson::SUCCESS;
  bool hasMarket = doc["market"].get(marketV) == simdjson::SUCCESS;
  if (doc["action"].get(actionV) != simdjson::SUCCESS) return {false, "stream needs an action"};
  bool hasData = doc["data"].get(dataV) == simdjson::SUCCESS;
  std::string market, route, name;
  if (hasPath) {
    auto r = routeOf(std::string(pathV));
    if (!r || r->names.size() != 1) return {false, "bad stream path"};
    market = r->market;
    route = r->route;
    name = r->names.front();
  } else if (hasName) {
    name = std::string(nameV);
  } else if (!hasMarket) {
    return {false, "stream needs a path, a name or a market"};
  }
  if (hasMarket) market = std::string(marketV);
  std::string action(actionV);
  // Marks on a stream name, for every connection from now on: refused (in an address or a
  // SUBSCRIBE), its SUBSCRIBE left unanswered, or answered with another id.
  std::set<std::string>* mark = action == "refuse"       ? &refused_
                                : action == "unanswered" ? &unanswered_
                                : action == "wrong_id"   ? &wrongId_
                                                         : nullptr;
  if (mark) {
    if (name.empty()) return {false, action + " needs a path or a name"};
    for (const char* m : {"spot", "futures", "delivery"})
      if (market.empty() || market == m) mark->insert(std::string(m) + "/" + name);
    return {true, "{\"ok\":true,\"connections\":0}"};
  }
  if (action == "sent") {
    // What each stream name's sequence has sent since the last reset: its count of trades
    // (or closed klines) and the last one's id (or open time).
    std::string out;
    for (const auto& [key, src] : sources_) {
      if ((!market.empty() && src->market != market) || (!name.empty() && src->feed.name != name))
        continue;
      out += (out.empty() ? "" : ",") + jsonStr(key) + ":{\"sent\":" + std::to_string(src->sent) +
             ",\"last\":" + std::to_string(src->last) + "}";
    }
    return {true, "{\"ok\":true,\"sent\":{" + out + "}}"};
  }
  if (action == "max_age") {
    // Connections opened from now on end at this age (the exchange ends every connection at
    // its age limit); 0 turns it off.
    double seconds = -1;
    if (doc["seconds"].get(seconds) != simdjson::SUCCESS || !(seconds >= 0) || seconds > 1e6)
      return {false, "max_age needs seconds (0 or more)"};
    maxAgeMs_ = static_cast<int64_t>(seconds * 1000);
    return {true, "{\"ok\":true,\"connections\":0}"};
  }
  static const char* kActions[] = {"close", "drop", "malformed", "oversize", "stop_pings",
                                   "ping",  "emit", "shutdown",  "count",    "flood"};
  bool known = false;
  for (auto* a : kActions) known |= action == a;
  if (!known) return {false, "unknown stream action"};
  double rate = 0;
  int64_t count = 0;
  if (action == "flood") {
    if (doc["rate"].get(rate) != simdjson::SUCCESS || !(rate > 0) || rate > 1e6 ||
        doc["count"].get(count) != simdjson::SUCCESS || count < 1 || count > 10000000) {
      return {false, "flood needs a rate (events a second, above 0) and a count (1 or more)"};
    }
  }
  int n = 0;
  int streams = 0;
  int64_t texts = 0;
  int64_t pongs = 0;
  std::set<std::pair<std::string, std::string>> floods;  // market and name, each once
  for (auto& w : conns_) {
    auto c = w.lock();
    if (!c || c->closed || (!route.empty() && c->route != route)) continue;
    if (!market.empty() && c->market != market) continue;
    // Acts on every connection that carries the stream (or, by market alone, on all).
    const bool carries =
        name.empty() || c->feeds.count(name) || (c->bench && name == "bench@aggTrade");
    if (!carries) continue;
    ++n;
    streams += static_cast<int>(c->feeds.size());
    texts += c->clientTexts;
    pongs += c->pongs;
    const std::string stream = name.empty() && !c->feeds.empty() ? c->feeds.begin()->first : name;
    // The legacy USD-M root never carries an event, however it is asked to.
    if (c->silent && (action == "emit" || action == "malformed" || action == "oversize")) continue;
    if (action == "close") {
      c->push({Outgoing::Close, {}});
    } else if (action == "drop") {
      // Ends the connection with no close frame, as a cut line does.
      c->push({Outgoing::Close, {}, 0});
    } else if (action == "malformed") {
      c->push({Outgoing::Text, c->combined
                                   ? "{\"stream\":" + jsonStr(stream) + ",\"data\":{\"e\":\"agg"
                                   : std::string("{\"e\":\"aggTrade\",\"E\":17,\"s\":")});
    } else if (action == "oversize") {
      std::string big = "{\"e\":\"aggTrade\",\"pad\":\"";
      big.append(kOversize, 'x');
      big += "\"}";
      c->push({Outgoing::Text, c->framed(stream, big)});
    } else if (action == "stop_pings") {
      c->pingsStopped = true;
    } else if (action == "ping") {
      c->push({Outgoing::Ping,
               hasData ? std::string(dataV.substr(0, 125)) : std::to_string(sim_.now())});
    } else if (action == "shutdown") {
      // The exchange's notice before it ends the connection, for the whole connection.
      c->push(
          {Outgoing::Text, "{\"e\":\"serverShutdown\",\"E\":" + std::to_string(sim_.now()) + "}"});
      // With "close": the connection ends right after it, before any replacement can open.
      bool thenClose = false;
      if (doc["close"].get(thenClose) == simdjson::SUCCESS && thenClose)
        c->push({Outgoing::Close, {}});
    } else if (action == "emit") {
      c->push({Outgoing::Text, c->framed(stream, std::string(dataV))});
    } else if (action == "flood") {
      if (!name.empty()) {
        floods.emplace(c->market, name);
      } else {
        for (const auto& [feedName, feed] : c->feeds) floods.emplace(c->market, feedName);
      }
    }
  }
  // A flood of a whole market floods every stream, their events spread over one period; each
  // stream's events go to every connection that carries it.
  size_t k = 0;
  for (const auto& [floodMarket, stream] : floods) {
    const auto phase = std::chrono::microseconds(static_cast<int64_t>(
        1e6 / rate * static_cast<double>(k++) / static_cast<double>(floods.size())));
    startFlood(floodMarket, route, stream, hasData ? std::string(dataV) : std::string(), rate,
               count, phase);
  }
  return {true, "{\"ok\":true,\"connections\":" + std::to_string(n) + ",\"streams\":" +
                    std::to_string(streams) + ",\"client_messages\":" + std::to_string(texts) +
                    ",\"pongs\":" + std::to_string(pongs) + "}"};
}

void StreamHub::reset() {
  refused_.clear();
  unanswered_.clear();
  wrongId_.clear();
  attempts_.clear();
  maxAgeMs_ = 0;
  for (auto& [key, src] : sources_) {
    src->sent = 0;
    src->last = 0;
  }
}

}  // namespace exsim
