// Market streams: open connections by name, the generated event feeds and the stream controls.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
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
};

// Where a stream path leads. USD-M market streams live under /futures/market; the bare
// /futures root still accepts a connection but carries no trade or kline frames, as the
// exchange's routed host does.
struct StreamRoute {
  std::string route;   // "/spot", "/futures/market", "/futures", "/delivery"
  std::string market;  // "spot", "futures", "delivery"
  std::string name;    // "btcusdt@aggTrade"
  bool silent = false;
};
// "<route>/ws/<name>"; nullopt for any other path or an empty name.
std::optional<StreamRoute> routeOf(const std::string& path);

// One open stream connection. The transport drains `queue`; the hub and feeds fill it.
struct StreamConn {
  explicit StreamConn(boost::asio::io_context& io) : wake(io) {}
  std::string route;    // as routed, e.g. "/futures/market"
  std::string market;   // "spot", "futures", "delivery"
  std::string name;     // as opened, e.g. "btcusdt@aggTrade"
  bool silent = false;  // open, pinged, but never sent an event
  const SymbolInfo* symbol = nullptr;
  const Interval* interval = nullptr;  // kline streams
  bool aggTrade = false;
  bool bench = false;  // pushes events as fast as the reader takes them
  bool pingsStopped = false;
  bool closed = false;
  std::deque<Outgoing> queue;
  boost::asio::steady_timer wake;

  void push(Outgoing o);
};

class StreamHub {
 public:
  StreamHub(boost::asio::io_context& io, Sim& sim);

  // Whether the stream may open; false answers the handshake with 404.
  bool accepts(const StreamRoute& r) const;
  // Counts an upgrade attempt of the route's family against the budget given at start;
  // false (answered with 429) when the family has used it up in the rolling window.
  bool admitAttempt(const StreamRoute& r);
  // A new connection: registers it and starts its feeds.
  std::shared_ptr<StreamConn> open(const StreamRoute& r);
  void closed(const std::shared_ptr<StreamConn>& c);

  // Next event of a bench connection.
  std::string benchEvent();

  // The /_sim/stream request: false and an error text, or true and the answer.
  std::pair<bool, std::string> control(const std::string& jsonBody);
  void reset();

 private:
  void startFeeds(std::shared_ptr<StreamConn> c);
  std::string aggTradeEvent(StreamConn& c, int64_t now);
  std::string klineEvent(StreamConn& c, int64_t open, int64_t now, bool final);

  boost::asio::io_context& io_;
  Sim& sim_;
  std::vector<std::weak_ptr<StreamConn>> conns_;
  std::set<std::string> refused_;                        // "market/name"
  std::map<std::string, std::deque<int64_t>> attempts_;  // by market: admitted upgrade times
  int64_t nextAggId_ = 26129;
  int64_t nextTradeId_ = 27781;
  int64_t benchId_ = 0;
};

}  // namespace exsim
