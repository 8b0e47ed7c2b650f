// The simulator's account ledger on its own: refusals leave the account as it was, and both
// contract markets keep their positions through the one fill.
#include "sim/exchange/ledger.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace exsim {
namespace {

constexpr int64_t kNow = 1765800000000;

class LedgerTest : public ::testing::Test {
 protected:
  LedgerTest() : md(1) { a.reset(); }

  const SymbolInfo& symbol(Market m, const char* name) {
    const SymbolInfo* s = md.find(m, name);
    EXPECT_NE(s, nullptr) << name;
    return *s;
  }

  MarketData md;
  Accounts a;
};

TEST_F(LedgerTest, ARefusedOperationChangesNothing) {
  const SymbolInfo& btc = symbol(Market::Spot, "BTCUSDT");
  const SymbolInfo& ltc = symbol(Market::Spot, "LTCUSDT");
  const SymbolInfo& btcFut = symbol(Market::Futures, "BTCUSDT");
  const SymbolInfo& btcDel = symbol(Market::Delivery, "BTCUSD_PERP");
  struct Case {
    const char* what;
    std::function<std::string(Accounts&)> run;  // the refusal text, empty when it went through
    std::string_view refusal;
  };
  auto text = [](const auto& r) { return r.ok() ? std::string() : r.error(); };
  const std::vector<Case> cases = {
      {"spot buy beyond the quote balance",
       [&](Accounts& x) { return text(fillSpot(x, btc, true, 3, 43000, kNow)); },
       refusal::kInsufficientBalance},
      {"spot sell beyond the base balance",
       [&](Accounts& x) { return text(fillSpot(x, btc, false, 1.5, 43000, kNow)); },
       refusal::kInsufficientBalance},
      {"cross margin buy short of quote, no borrowing asked",
       [&](Accounts& x) {
         return text(fillMargin(x, md, btc, true, 1, 43000, false, SideEffect::None, kNow));
       },
       refusal::kInsufficientBalance},
      {"cross margin borrowing beyond the debt limit",
       [&](Accounts& x) {
         return text(fillMargin(x, md, btc, true, 10, 43000, false, SideEffect::MarginBuy, kNow));
       },
       refusal::kBorrowLimit},
      {"isolated borrowing beyond the debt limit",
       [&](Accounts& x) {
         return text(
             fillMargin(x, md, btc, true, 1, 43000, true, SideEffect::AutoBorrowRepay, kNow));
       },
       refusal::kBorrowLimit},
      {"isolated order without a pair",
       [&](Accounts& x) {
         return text(fillMargin(x, md, ltc, true, 1, 70, true, SideEffect::MarginBuy, kNow));
       },
       refusal::kNoIsolatedPair},
      {"spot to margin beyond the spot balance",
       [&](Accounts& x) { return text(moveSpotToMargin(x, "USDT", 100001, kNow)); },
       refusal::kTransferBalance},
      {"margin to spot of an asset never held",
       [&](Accounts& x) { return text(moveMarginToSpot(x, "LTC", 1, kNow)); },
       refusal::kTransferBalance},
      {"isolated to spot beyond the pair's balance",
       [&](Accounts& x) { return text(moveIsolated(x, "BTCUSDT", "BTC", 0.02, true, kNow)); },
       refusal::kTransferBalance},
      {"isolated transfer of an asset outside the pair",
       [&](Accounts& x) { return text(moveIsolated(x, "BTCUSDT", "ETH", 1, false, kNow)); },
       refusal::kAssetNotInPair},
      {"isolated transfer to a pair that does not exist",
       [&](Accounts& x) { return text(moveIsolated(x, "LTCUSDT", "LTC", 1, false, kNow)); },
       refusal::kNoIsolatedPair},
      {"futures position beyond the available margin",
       [&](Accounts& x) { return text(fillContract(x, md, btcFut, true, true, 5, 43000, kNow)); },
       refusal::kMarginInsufficient},
      {"delivery position beyond the available margin",
       [&](Accounts& x) {
         return text(fillContract(x, md, btcDel, false, false, 100000, 43000, kNow));
       },
       refusal::kMarginInsufficient},
      {"reducing a position that is not held",
       [&](Accounts& x) {
         return text(fillContract(x, md, btcFut, false, true, 0.001, 43000, kNow));
       },
       refusal::kReduceOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Accounts x = a;
    EXPECT_EQ(c.run(x), c.refusal);
    EXPECT_TRUE(x == a);
  }
}

TEST_F(LedgerTest, DustIsConvertedAllOrNone) {
  a.spot["TINY"] = 1;  // worth about 0.0000003 BTC
  Accounts before = a;
  auto refused = convertDust(a, md, {"TINY", "BTC"}, kNow);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Asset BTC cannot be converted.");
  EXPECT_TRUE(a == before);

  auto done = convertDust(a, md, {"TINY"}, kNow);
  ASSERT_TRUE(done.ok()) << done.error();
  ASSERT_EQ(done->items.size(), 1u);
  EXPECT_EQ(a.spot["TINY"], 0);
  EXPECT_NEAR(a.spot["BNB"], before.spot["BNB"] + done->totalReceived, 1e-12);
  EXPECT_NEAR(done->totalCharge, (done->totalCharge + done->totalReceived) * 0.02, 1e-15);
}

TEST_F(LedgerTest, ABorrowedMarginBuyOwesWhatItBorrowed) {
  const SymbolInfo& btc = symbol(Market::Spot, "BTCUSDT");
  auto fill = fillMargin(a, md, btc, true, 0.5, 43000, false, SideEffect::MarginBuy, kNow);
  ASSERT_TRUE(fill.ok()) << fill.error();
  EXPECT_DOUBLE_EQ(fill->borrowed, 0.5 * 43000 - 10000);
  EXPECT_DOUBLE_EQ(a.margin["USDT"].borrowed, fill->borrowed);
  EXPECT_DOUBLE_EQ(a.margin["USDT"].free, 0);
  EXPECT_DOUBLE_EQ(a.margin["BTC"].free, 0.5 + 0.5 * 0.999);
}

// Hedge mode on both contract markets: opening adds at the average entry (by price for linear
// contracts, by inverse price for coin-margined ones), reducing settles the profit into the
// margin asset's wallet, and a side never turns into the other.
TEST_F(LedgerTest, ContractPositionsOpenAddReduceAndClose) {
  struct Step {
    bool buy, isLong;
    double qty, px;
    bool refused;
    Position longAfter, shortAfter;
    double walletAfter;
  };
  struct Market_ {
    Market market;
    const char* symbol;
    const char* marginAsset;
    std::vector<Step> steps;
  };
  const double inverseEntry = 2 / (1 / 40000.0 + 1 / 50000.0);
  const std::vector<Market_> markets = {
      {Market::Futures,
       "BTCUSDT",
       "USDT",
       {
           {true, true, 1, 40000, false, {1, 40000}, {}, 9984},
           {true, true, 1, 42000, false, {2, 41000}, {}, 9967.2},
           {false, true, 1, 43000, false, {1, 41000}, {}, 11950},
           {false, false, 1, 43000, false, {1, 41000}, {1, 43000}, 11932.8},
           {false, true, 2, 43000, true, {1, 41000}, {1, 43000}, 11932.8},
           {false, true, 1, 39000, false, {}, {1, 43000}, 9917.2},
           {true, false, 1, 42000, false, {}, {}, 10900.4},
       }},
      {Market::Delivery,
       "BTCUSD_PERP",
       "BTC",
       {
           {true, true, 1, 40000, false, {1, 40000}, {}, 0.99999875},
           {true, true, 1, 50000, false, {2, inverseEntry}, {}, 0.99999775},
           {false, true, 1, 50000, false, {1, inverseEntry}, {}, 1.00024675},
           {false, false, 1, 40000, false, {1, inverseEntry}, {1, 40000}, 1.0002455},
           {false, true, 2, 40000, true, {1, inverseEntry}, {1, 40000}, 1.0002455},
           {false, true, 1, 40000, false, {}, {1, 40000}, 0.99999425},
           {true, false, 1, 50000, false, {}, {}, 0.99949325},
       }},
  };
  for (const auto& m : markets) {
    Accounts x = a;
    const SymbolInfo& s = symbol(m.market, m.symbol);
    for (size_t i = 0; i < m.steps.size(); ++i) {
      const Step& step = m.steps[i];
      SCOPED_TRACE(std::string(m.symbol) + " step " + std::to_string(i + 1));
      Status st = fillContract(x, md, s, step.buy, step.isLong, step.qty, step.px, kNow);
      EXPECT_EQ(!st.ok(), step.refused) << st.error();
      const ContractBook& book = x.contracts(m.market);
      Position l = book.position(m.symbol, true), sh = book.position(m.symbol, false);
      EXPECT_DOUBLE_EQ(l.amt, step.longAfter.amt);
      EXPECT_NEAR(l.entry, step.longAfter.entry, 1e-6);
      EXPECT_DOUBLE_EQ(sh.amt, step.shortAfter.amt);
      EXPECT_NEAR(sh.entry, step.shortAfter.entry, 1e-6);
      EXPECT_NEAR(book.wallet.at(m.marginAsset), step.walletAfter, 1e-9);
    }
    // The other market's book is not touched.
    const Market other = m.market == Market::Futures ? Market::Delivery : Market::Futures;
    EXPECT_TRUE(x.contracts(other) == a.contracts(other));
  }
}

}  // namespace
}  // namespace exsim
