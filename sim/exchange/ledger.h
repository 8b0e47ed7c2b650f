// The one simulated account on every market: balances, margin debts, contract wallets and
// positions, and the operations that change them. Knows nothing of requests or answer shapes;
// a refused operation returns the exchange's text for the refusal and changes no balance.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "sim/exchange/market.h"

namespace exsim {

using qex::Result;
using qex::Status;

struct MarginAsset {
  double free = 0, locked = 0, borrowed = 0, interest = 0;
  double net() const { return free + locked - borrowed - interest; }
  bool operator==(const MarginAsset&) const = default;
};

struct IsolatedPair {
  std::string symbol, base, quote;
  MarginAsset baseAsset, quoteAsset;
  bool operator==(const IsolatedPair&) const = default;
};

struct Position {
  double amt = 0;  // size, never negative; the side is the map it sits in
  double entry = 0;
  bool operator==(const Position&) const = default;
};

// Wallet and hedge-mode positions of one contract market (futures or delivery).
struct ContractBook {
  std::map<std::string, double> wallet;
  std::map<std::string, Position> longs, shorts;

  std::map<std::string, Position>& side(bool isLong) { return isLong ? longs : shorts; }
  const std::map<std::string, Position>& side(bool isLong) const { return isLong ? longs : shorts; }
  // The position on one side, empty when none was ever opened.
  Position position(const std::string& symbol, bool isLong) const;
  bool operator==(const ContractBook&) const = default;
};

// The order books a client order id is looked up in: spot, cross and isolated margin are
// apart, as on the exchange.
enum class OrderBook { Spot, CrossMargin, IsolatedMargin, Futures, Delivery };

// An order the exchange carried out (market orders fill at once), kept for look-ups.
struct PlacedOrder {
  OrderBook book = OrderBook::Spot;
  std::string symbol, clientOrderId;
  int64_t orderId = 0;
  bool buy = false;
  double qty = 0, px = 0;
  std::string positionSide;  // contract orders: LONG or SHORT
  int64_t time = 0;
  // Spot and margin orders: how the order ended and what it filled (all of qty when FILLED).
  std::string status = "FILLED";
  double executed = 0;
  std::string expiryReason;
  bool operator==(const PlacedOrder&) const = default;
};

struct Accounts {
  std::map<std::string, double> spot;
  std::map<std::string, MarginAsset> margin;
  std::vector<IsolatedPair> isolated;
  ContractBook futures, delivery;
  int leverage = 20;
  int64_t nextOrderId = 28, nextTradeId = 1000, nextTranId = 100000001;
  int64_t updateTime = 0;
  std::vector<PlacedOrder> orders;  // in the order they were placed

  void reset();  // the starting balances every test begins from

  ContractBook& contracts(Market m) { return m == Market::Delivery ? delivery : futures; }
  const ContractBook& contracts(Market m) const {
    return m == Market::Delivery ? delivery : futures;
  }
  IsolatedPair* findPair(const std::string& symbol);
  // The order of a book by symbol and client order id; nullptr when there is none.
  const PlacedOrder* findOrder(OrderBook book, std::string_view symbol,
                               std::string_view clientOrderId) const;
  bool operator==(const Accounts&) const = default;
};

// The refusal texts of the operations below.
namespace refusal {
inline constexpr std::string_view kInsufficientBalance =
    "Account has insufficient balance for requested action.";
inline constexpr std::string_view kBorrowLimit =
    "Your borrow amount has exceed maximum borrow amount.";
inline constexpr std::string_view kNoIsolatedPair = "Isolated margin account does not exist.";
inline constexpr std::string_view kAssetNotInPair = "Asset is not in the isolated margin pair.";
inline constexpr std::string_view kTransferBalance = "Balance is not enough";
inline constexpr std::string_view kMarginInsufficient = "Margin is insufficient.";
inline constexpr std::string_view kReduceOnly = "ReduceOnly Order is rejected.";
}  // namespace refusal

// --- Valuation -------------------------------------------------------------------------------

// Price of one unit in USDT: 1 for the dollar coins, the spot XUSDT price, else 0 (unpriced).
double usdtPrice(const MarketData& md, const std::string& asset, int64_t now);

struct Totals {
  double asset = 0, liability = 0;  // in USDT
};
Totals crossTotals(const Accounts& a, const MarketData& md, int64_t now);
Totals pairTotals(const IsolatedPair& ip, const MarketData& md, int64_t now);

// Contract arithmetic. Delivery contracts are inverse: `contractSize` quote units each, margined
// and settled in the base asset; futures are linear in the quote asset.
const std::string& contractMarginAsset(const SymbolInfo& s);
double contractNotional(const SymbolInfo& s, double qty, double px);  // in the margin asset
double unrealized(const SymbolInfo& s, const Position& p, bool isLong, double px);
double initialMargin(const SymbolInfo& s, const Position& p, double px, int leverage);

// Wallet, margin in use and unrealised profit of one margin asset of a contract market.
struct AssetTotals {
  double wallet = 0, im = 0, upnl = 0;
  double available() const { return std::max(0.0, wallet + upnl - im); }
};
AssetTotals contractTotals(const Accounts& a, const MarketData& md, Market m,
                           const std::string& asset, int64_t now);

// --- Operations; each stamps `updateTime` when it changes the account ------------------------

struct Fill {
  double commission = 0;  // in the asset received
  double borrowed = 0;    // margin only: what was borrowed of the asset paid
};

// A market fill of `qty` at `px` on the spot account. Refuses: kInsufficientBalance.
Result<Fill> fillSpot(Accounts& a, const SymbolInfo& s, bool buy, double qty, double px,
                      int64_t now);

enum class SideEffect { None, MarginBuy, AutoRepay, AutoBorrowRepay };

// A market fill on the cross margin account or the symbol's isolated pair. Borrows the shortfall
// when the side effect allows it and the debt stays within the account's limit; repays from what
// was received when it asks to. Refuses: kNoIsolatedPair, kInsufficientBalance, kBorrowLimit.
// Both assets of the symbol get a cross margin row from the first order on, even a refused one.
Result<Fill> fillMargin(Accounts& a, const MarketData& md, const SymbolInfo& s, bool buy,
                        double qty, double px, bool isolated, SideEffect effect, int64_t now);

// Moves between the spot and the cross margin account; returns the transfer id.
// Refuses: kTransferBalance.
Result<int64_t> moveSpotToMargin(Accounts& a, const std::string& asset, double amount, int64_t now);
Result<int64_t> moveMarginToSpot(Accounts& a, const std::string& asset, double amount, int64_t now);
// Moves between the spot account and an isolated pair; returns the transfer id.
// Refuses: kNoIsolatedPair, kAssetNotInPair, kTransferBalance.
Result<int64_t> moveIsolated(Accounts& a, const std::string& symbol, const std::string& asset,
                             double amount, bool toSpot, int64_t now);
// Moves between the cross margin account and an isolated pair; returns the transfer id.
// Refuses: kNoIsolatedPair, kAssetNotInPair, kTransferBalance.
Result<int64_t> moveIsolatedCross(Accounts& a, const std::string& symbol, const std::string& asset,
                                  double amount, bool toCross, int64_t now);

// Whether the spot balance of asset is small enough to convert to BNB (worth less than
// 0.001 BTC, not BNB itself).
bool isDust(const Accounts& a, const MarketData& md, const std::string& asset, int64_t now);

struct DustItem {
  std::string asset;
  double amount = 0, charge = 0, received = 0;  // charge and received in BNB
  int64_t tranId = 0;
};
struct DustConversion {
  std::vector<DustItem> items;
  double totalCharge = 0, totalReceived = 0;
};
// Converts small spot balances to BNB, all or none. Refuses "Asset X cannot be converted." for
// the first asset that is BNB, empty, unpriced or worth 0.001 BTC or more.
Result<DustConversion> convertDust(Accounts& a, const MarketData& md,
                                   const std::vector<std::string>& assets, int64_t now);

// A market fill on a contract position in hedge mode: buying a long or selling a short opens
// or adds to it; the opposite side reduces it and settles the profit into the wallet.
// Refuses: kMarginInsufficient (opening), kReduceOnly (reducing more than held).
Status fillContract(Accounts& a, const MarketData& md, const SymbolInfo& s, bool buy, bool isLong,
                    double qty, double px, int64_t now);

}  // namespace exsim
