// Market streams: open connections by name, the generated event feeds and the stream controls.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <deque>
#include <memory>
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

// One open stream connection. The transport drains `queue`; the hub and feeds fill it.
struct StreamConn {
  explicit StreamConn(boost::asio::io_context& io) : wake(io) {}
  std::string market;  // "spot", "futures", "delivery"
  std::string name;    // as opened, e.g. "btcusdt@aggTrade"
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

  // Whether `market`/`name` may open; false answers the handshake with 404.
  bool accepts(const std::string& market, const std::string& name) const;
  // A new connection: registers it and starts its feeds.
  std::shared_ptr<StreamConn> open(const std::string& market, const std::string& name);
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
  std::set<std::string> refused_;  // "market/name"
  int64_t nextAggId_ = 26129;
  int64_t nextTradeId_ = 27781;
  int64_t benchId_ = 0;
};

}  // namespace exsim
