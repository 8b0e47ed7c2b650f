// Market streams: open connections by name, the generated event feeds and the stream controls.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/exchange/market.h"

namespace exsim {

class Sim;

struct Outgoing {
  enum Kind { Text, Ping, Close } kind = Text;
  std::string data;
  int closeCode = 1000;  // of a Close
};

// Where a stream path leads. USD-M market streams live under /futures/market; the bare
// /futures root still accepts a connection but carries no trade or kline frames, as the
// exchange's routed host does.
struct StreamRoute {
  std::string route;               // "/spot", "/futures/market", "/futures", "/delivery"
  std::string market;              // "spot", "futures", "delivery"
  std::vector<std::string> names;  // the streams the address names (percent-decoded)
  bool combined = false;           // "/stream": each event wrapped with its stream's name
  bool silent = false;
};
// "<route>/ws/<name>", "<route>/ws", "<route>/stream?streams=<a>/<b>/..." or "<route>/stream";
// nullopt for any other path.
std::optional<StreamRoute> routeOf(const std::string& path, const std::string& query = {});

// The exchange's limits on one stream connection.
inline constexpr size_t kStreamsPerConnection = 1024;
// Messages a client may send on one connection in a second (pings, pongs, control messages);
// beyond them the connection is closed with 1008.
int clientMessagesPerSecond(const std::string& market);

// One stream a connection carries, with its generated feed.
struct Feed {
  std::string name;  // as subscribed, e.g. "btcusdt@aggTrade"
  const SymbolInfo* symbol = nullptr;
  const Interval* interval = nullptr;  // kline streams
  bool aggTrade = false;
  bool live = true;  // false once unsubscribed
};

// One stream name's event sequence in one market: generated once and sent, the same event
// (same aggregate-trade id, same kline open time), to every connection that carries the name.
struct Source {
  std::string market;
  Feed feed;             // what the events are made of
  bool running = false;  // its generator runs while a connection carries the name
  int64_t sent = 0;      // trades, and closed klines, sent since the last reset
  int64_t last = 0;      // the last trade's id, or the last closed kline's open time
};

// One open stream connection. The transport drains `queue`; the hub and feeds fill it.
struct StreamConn {
  explicit StreamConn(boost::asio::io_context& io) : wake(io) {}
  std::string route;      // as routed, e.g. "/futures/market"
  std::string market;     // "spot", "futures", "delivery"
  bool combined = false;  // events wrapped as {"stream":..,"data":..}
  bool silent = false;    // open, pinged, but never sent an event
  bool bench = false;     // pushes events as fast as the reader takes them
  bool pingsStopped = false;
  bool closed = false;
  std::map<std::string, std::shared_ptr<Feed>> feeds;  // by stream name
  std::deque<int64_t> received;                        // times of the client's last messages
  int64_t clientTexts = 0;                             // text messages from the client
  int64_t pongs = 0;                                   // pong frames from the client
  std::deque<Outgoing> queue;
  boost::asio::steady_timer wake;

  void push(Outgoing o);
  // An event of the named stream as this connection carries it.
  std::string framed(const std::string& name, const std::string& event) const;
};

class StreamHub {
 public:
  StreamHub(boost::asio::io_context& io, Sim& sim);

  // Whether the streams may open; false answers the handshake with 404 (a stream refused by
  // control) or 400 (more streams than a connection carries).
  bool accepts(const StreamRoute& r) const;
  bool withinLimit(const StreamRoute& r) const { return r.names.size() <= kStreamsPerConnection; }
  // Counts an upgrade attempt of the route's family against the budget given at start;
  // false (answered with 429) when the family has used it up in the rolling window.
  bool admitAttempt(const StreamRoute& r);
  // A new connection: registers it and starts its feeds.
  std::shared_ptr<StreamConn> open(const StreamRoute& r);
  void closed(const std::shared_ptr<StreamConn>& c);
  // A message from the client (a text, or "" for a ping or pong frame): false when it passes
  // the connection's messages per second, which closes the connection.
  bool countClientMessage(StreamConn& c);
  // A text message from the client: SUBSCRIBE, UNSUBSCRIBE, LIST_SUBSCRIPTIONS as the
  // exchange answers them.
  void clientText(const std::shared_ptr<StreamConn>& c, const std::string& text);

  // Next event of a bench connection.
  std::string benchEvent();

  // The /_sim/stream request: false and an error text, or true and the answer.
  std::pair<bool, std::string> control(const std::string& jsonBody);
  void reset();

 private:
  void startPings(std::shared_ptr<StreamConn> c);
  // Pushes `count` events of the market's stream, `rate` a second from `phase` on, to every
  // connection (of `route`, when given) that carries it when the event is due; each the
  // template with "{n}" replaced by its number (1, 2, ...) and "{t}" by the time it is pushed
  // (microseconds since the epoch).
  void startFlood(const std::string& market, const std::string& route, const std::string& stream,
                  std::string event, double rate, int64_t count,
                  std::chrono::microseconds phase = {});
  void addFeed(const std::shared_ptr<StreamConn>& c, const std::string& name);
  // The open connections of the market (and route, when given) that carry the name and send
  // its events.
  std::vector<std::shared_ptr<StreamConn>> carriers(const std::string& market,
                                                    const std::string& name,
                                                    const std::string& route = {});
  Source& source(const std::string& market, const std::string& name);
  void startSource(const std::shared_ptr<Source>& s);
  // Closes the connection when it reaches maxAgeMs_ (the exchange's cut at its age limit).
  void startAgeLimit(const std::shared_ptr<StreamConn>& c, int64_t ageMs);
  // Whether the name is one the exchange would take: "<symbol>@aggTrade" or
  // "<symbol>@kline_<interval>", not refused by control.
  bool wellFormed(const std::string& market, const std::string& name) const;
  std::string aggTradeEvent(Feed& f, int64_t now);
  std::string klineEvent(Feed& f, int64_t open, int64_t now, bool final);

  boost::asio::io_context& io_;
  Sim& sim_;
  std::vector<std::weak_ptr<StreamConn>> conns_;
  std::set<std::string> refused_;                           // "market/name"
  std::set<std::string> unanswered_;                        // "market/name": SUBSCRIBE unanswered
  std::set<std::string> wrongId_;                           // "market/name": answered, wrong id
  std::map<std::string, std::deque<int64_t>> attempts_;     // by market: admitted upgrade times
  std::map<std::string, std::shared_ptr<Source>> sources_;  // by "market/name"
  int64_t maxAgeMs_ = 0;  // connections opened from now on end at this age; 0: never
  int64_t nextAggId_ = 26129;
  int64_t nextTradeId_ = 27781;
  int64_t benchId_ = 0;
};

}  // namespace exsim
