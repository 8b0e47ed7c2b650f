// Test-side clients for the exchange simulator: signed REST calls and a small stream reader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/exsim_harness.h"
#include "tests/support/test_keys.h"

class SimClient {
 public:
  explicit SimClient(ExsimProcess& sim);
  ~SimClient();

  HttpAnswer get(const std::string& path, const std::string& query = "");
  // Public or key-only call; `key` empty sends no key header.
  HttpAnswer call(const std::string& method, const std::string& path, const std::string& query,
                  const std::string& body, const std::string& key);
  // Adds timestamp and signature (over query then body) and sends with the account's key.
  HttpAnswer signedCall(const std::string& method, const std::string& path, std::string query,
                        const std::string& body = "", long long timestampOffsetMs = 0);
  std::string sign(const std::string& payload);
  std::string apiKey() const { return apiKey_; }

 private:
  ExsimProcess& sim_;
  std::string apiKey_;
  testkeys::Key key_;
};

// A blocking WebSocket reader with a receive time limit.
class StreamReader {
 public:
  StreamReader(ExsimProcess& sim, const std::string& path);  // throws when the handshake fails
  ~StreamReader();
  // The next text message; empty optional-like flag on close or time-out.
  bool read(std::string& out);
  bool closedByServer() const { return closed_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool closed_ = false;
};

// An order the simulator carried out (its ledger's book, the client order id, the id it gave).
struct PlacedOrder {
  std::string book, clientOrderId;
  int64_t orderId = -1;  // -1: the listing held none
  std::string side;      // "BUY" or "SELL"
  double quantity = 0;   // as ordered (a market order fills all of it)
};

// Every order the simulator carried out since its last reset (GET /_sim/orders); a listing
// that does not parse is a test failure and reads as none.
std::vector<PlacedOrder> placedOrders(ExsimProcess& sim);

// Percent-encodes a form value.
std::string urlEncode(const std::string& s);
long long nowMs();
