// The simulated exchange's state and its HTTP entry points. Everything runs on one I/O thread,
// so none of this needs locks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/exchange/crypto.h"
#include "sim/exchange/ledger.h"
#include "sim/exchange/market.h"
#include "sim/exchange/refusals.h"
#include "sim/exchange/util.h"

namespace exsim {

// At most `attempts` stream upgrades per market family in any rolling window; 0: no limit.
struct StreamBudget {
  int attempts = 0;
  int64_t windowMs = 300000;
};

struct Options {
  int port = 0;
  bool plain = false;
  std::string writeConfig;
  bool rsa = false;
  std::string trustKey;  // a public key PEM file: the account's key, instead of a fresh pair
  uint64_t seed = 1;
  double streamRate = 10;      // events per second per stream
  int klineUpdateMs = 1000;    // spacing of unfinished kline updates
  int pingSeconds = 0;         // server pings on streams; 0: each host's own interval
  bool feedAnySymbol = false;  // a stream of a symbol it does not list gets BTCUSDT's feed
  StreamBudget streamBudget;   // connection attempts per family; beyond them 429
  // Set-up problems shown from the start and again after a reset, and the exchange clock's
  // lead over the real one.
  Refusals refusals;
  int64_t clockOffsetMs = 0;
  // The exchange's demo trading: /api and /fapi alone (/sapi and /dapi answer a 404 page),
  // and config.ini written with environment=demo.
  bool demo = false;
  // The account's key belongs to the other environment: every keyed request gets -2008.
  bool foreignKey = false;
};

struct HttpRequest {
  std::string method, target, path, query, body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  bool loopback = true;
  uint64_t conn = 0;  // serial number of the connection it came on
  const std::string* header(std::string_view lowerName) const {
    for (auto& h : headers)
      if (h.first == lowerName) return &h.second;
    return nullptr;
  }
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json;charset=UTF-8";
  std::vector<std::pair<std::string, std::string>> headers;
};

HttpResponse errorResponse(int status, int code, std::string_view msg);

// How the exchange ends a market order (a fault with `orderStatus`,
// `executedQty`, `expiryReason`): the status it answers, how much it filled (the ledger moves
// that part alone) and why the rest expired.
struct OrderFate {
  std::string status = "EXPIRED";
  double executed = 0;
  std::string expiryReason;  // empty: none in the answer
};

struct Fault {
  std::string action;  // respond|delay|reset|drop|truncate|malformed|hang|fill
  // Only a request with these parameters (query or body) takes the fault, e.g. one step of
  // a two-step transfer by its `type`; empty: any request on the path.
  Params match;
  // The order ends so; "fill" answers it as the exchange then would, with any other action
  // (say "drop" with take) the client does not see it.
  std::optional<OrderFate> fate;
  // The exchange carries the request out first (an order is placed), then the action
  // decides what the client sees: a broken connection, another answer, a late answer.
  bool take = false;
  int status = 0;
  std::optional<std::string> body, contentType, weight;
  int delayMs = 0;
  int remaining = 1;
  int64_t padTo = 0;  // "respond": the body padded with blanks to this many bytes
  bool gzip = false;  // "respond": the body sent gzip-compressed (Content-Encoding: gzip)
  std::optional<std::string> retryAfter;  // "respond": a Retry-After header with this value
};

// Request weight per minute for one rate-limit family.
struct WeightCounter {
  int64_t minute = -1;
  int64_t used = 0;
  int64_t add(int64_t w, int64_t nowMs) {
    int64_t m = nowMs / 60000;
    if (m != minute) {
      minute = m;
      used = 0;
    }
    used += w;
    return used;
  }
};

class Sim {
 public:
  Sim(Options opts, AccountKey key);

  const Options& options() const { return opts_; }
  const AccountKey& key() const { return key_; }
  MarketData& market() { return market_; }
  Accounts& accounts() { return accounts_; }
  // The exchange's clock: the wall clock moved by the offset, or a fixed moment when pinned.
  int64_t now() const { return pinnedMs_ ? *pinnedMs_ : wallMs() + clockOffsetMs_; }
  const Refusals& refusals() const { return refusals_; }

  // Non-control requests; the transport applies faults first. fate: a market
  // order ends so instead of filling whole.
  HttpResponse handleApi(const HttpRequest& req, const OrderFate* fate = nullptr);
  // /_sim/...; streams are reached through the callback the server installs.
  HttpResponse handleControl(const HttpRequest& req);

  // Takes the first fault registered for the request's path whose match it meets, if any.
  std::optional<Fault> takeFault(const HttpRequest& req);

  // While the path's limit (spot /api and /sapi; futures /fapi with delivery /dapi) is banned
  // by /_sim/ban, or the /sapi endpoint (method and path) alone is held back: the exchange's
  // 418 or 429 answer with Retry-After in seconds.
  std::optional<HttpResponse> banAnswer(const std::string& method, const std::string& path) const;

  void journalRecord(const HttpRequest& req, int status);
  void reset();

  // How the answer reports request weight (the /_sim/weight override).
  enum class WeightMode { Real, Fixed, Omit };

  // Connections: counted as accepted and as TLS handshakes completed; a connection waiting
  // for its next request registers how to close it, so the exchange can end idle ones.
  uint64_t connectionAccepted() { return ++accepted_; }
  void handshakeDone() { ++handshakes_; }
  void idleConnection(uint64_t conn, std::function<void()> close);
  void busyConnection(uint64_t conn) { idle_.erase(conn); }

  // Acts on open streams; returns false and an error text, or true and the answer body.
  std::function<std::pair<bool, std::string>(const std::string& body)> streamControl;
  std::function<void()> onReset;

 private:
  void applyWeightHeaders(HttpResponse& r, const std::string& family, int64_t used);

  Options opts_;
  AccountKey key_;
  MarketData market_;
  Accounts accounts_;
  std::vector<std::string> journal_;
  std::map<std::string, std::deque<Fault>> faults_;
  struct Ban {
    int status = 418;
    int64_t untilMs = 0;  // wall clock
  };
  std::map<std::string, Ban> bans_;  // by limit: "spot", "futures" (with delivery)
  // By /sapi endpoint, "GET /sapi/...", or by path alone for every method: that endpoint's own
  // limit.
  std::map<std::string, Ban> pathBans_;
  std::map<std::string, WeightCounter> weights_;
  WeightMode weightMode_ = WeightMode::Real;
  std::string weightValue_;
  int64_t clockOffsetMs_ = 0;
  Refusals refusals_;
  uint64_t accepted_ = 0;
  uint64_t handshakes_ = 0;
  std::map<uint64_t, std::function<void()>> idle_;
  std::optional<int64_t> pinnedMs_;

  friend class Api;
};

}  // namespace exsim
