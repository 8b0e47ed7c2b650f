// The one simulated account on every market, and the orders and transfers that change it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/exchange/market.h"
#include "sim/exchange/util.h"

namespace exsim {

struct HttpResponse;

struct MarginAsset {
  double free = 0, locked = 0, borrowed = 0, interest = 0;
  double net() const { return free + locked - borrowed - interest; }
};

struct IsolatedPair {
  std::string symbol, base, quote;
  MarginAsset baseAsset, quoteAsset;
};

struct Position {
  double amt = 0;  // size, never negative; the side is the map it sits in
  double entry = 0;
};

struct Accounts {
  std::map<std::string, double> spot;
  std::map<std::string, MarginAsset> margin;
  std::vector<IsolatedPair> isolated;
  std::map<std::string, double> futWallet, delWallet;
  std::map<std::string, Position> futLong, futShort, delLong, delShort;
  int leverage = 20;
  int64_t nextOrderId = 28, nextTradeId = 1000, nextTranId = 100000001;
  int64_t updateTime = 0;

  void reset();
};

// Entry points for the signed account endpoints; `p` holds query and body parameters.
class Sim;
struct AccountCall {
  Sim& sim;
  const Params& p;
  int64_t now;
  const std::string* get(std::string_view name) const { return findParam(p, name); }
};

HttpResponse spotAccount(AccountCall& c);
HttpResponse spotOrder(AccountCall& c);
HttpResponse marginOrder(AccountCall& c);
HttpResponse marginAccount(AccountCall& c);
HttpResponse isolatedAccount(AccountCall& c);
HttpResponse walletBalance(AccountCall& c);
HttpResponse dust(AccountCall& c);
HttpResponse marginTransfer(AccountCall& c);
HttpResponse isolatedTransfer(AccountCall& c);
HttpResponse futuresOrder(AccountCall& c);
HttpResponse futuresAccount(AccountCall& c);
HttpResponse deliveryOrder(AccountCall& c);
HttpResponse deliveryAccount(AccountCall& c);
HttpResponse positionMode(AccountCall& c);

// Balances and positions for the control interface.
std::string stateJson(Sim& sim);

}  // namespace exsim
