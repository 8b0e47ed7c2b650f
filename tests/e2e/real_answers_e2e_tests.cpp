// Answers shaped like the real exchange's (tests/exchange_samples), fed through the exchange
// simulator to the real vexil: every snapshot, the pair list, prices, filters, and streams
// that carry a planned-disconnect notice.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "desktop/desktop.h"
#include "tests/support/exsim_harness.h"
#include "tests/support/scoped_desktop.h"
#include "tests/support/terminal_standin.h"
#include "tests/support/vexil_process.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;

std::string sample(const std::string& name) {
  std::ifstream in(std::string(QEX_EXCHANGE_SAMPLES) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class RealAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_ = std::make_unique<ScopedDesktop>();
    exsim_ = std::make_unique<ExsimProcess>();
    terminal_ = std::make_unique<TerminalStandin>();
    vexil_ = std::make_unique<testsupport::VexilProcess>(
        exsim_->dir(),
        // REST and streams alike reach the loopback directly, whatever proxy is set.
        std::map<std::string, std::string>{{"TZ", "UTC"}, {"HTTPS_PROXY", "http://127.0.0.1:1"}});
    ASSERT_TRUE(terminal_->waitForPrefix("CTP#TIMEOFFSET=", 60s)) << vexil_->stdoutText();
    // vexil's window comes a moment after the last start-up message.
    auto desk = desktop::openDesktop();
    testsupport::waitUntil([&] { return desk->findWindow("vexil_title") != 0; }, 30s, 50ms);
    ASSERT_NE(desk->findWindow("vexil_title"), 0u);
  }
  void TearDown() override {
    vexil_.reset();
    terminal_.reset();
    exsim_.reset();
    desktop_.reset();
  }

  // The simulator answers the next request on path with the sample, as the exchange would.
  void answerWith(const std::string& path, const std::string& sampleName) {
    const std::string body = sample(sampleName);
    ASSERT_FALSE(body.empty()) << sampleName;
    exsim_->control("POST", "/_sim/fault",
                    R"({"path":")" + path + R"(","action":"respond","status":200,"body":)" +
                        jsonText(body) + "}");
  }

  // Sends a command and returns its reply: the first message after it that starts with
  // prefix, order polls and weight reports aside.
  std::string ask(const std::string& command, const std::string& prefix = "CTP") {
    const size_t from = terminal_->messages().size();
    EXPECT_TRUE(terminal_->sendCommand(command));
    std::string reply;
    terminal_->waitFor(
        [&](const std::vector<std::string>& all) {
          for (size_t i = from; i < all.size(); ++i) {
            if (all[i] == "CTP#getorder" || all[i].rfind("CTP#WEIGHTUSED=", 0) == 0) continue;
            if (all[i].rfind(prefix, 0) != 0) continue;
            reply = all[i];
            return true;
          }
          return false;
        },
        30s);
    EXPECT_FALSE(reply.empty()) << command << "\n" << vexil_->stdoutText();
    return reply;
  }

  // Acts on the open connections of a stream; the number acted on.
  int stream(const std::string& path, const std::string& action, const std::string& data = "") {
    return exsim_->streamAction(path, action, data);
  }
  bool waitOpen(const std::string& path) {
    return testsupport::waitUntil([&] { return stream(path, "count") > 0; }, 30s, 50ms);
  }
  static size_t count(const std::vector<std::string>& all, const std::string& text) {
    size_t n = 0;
    for (const auto& m : all) n += m == text;
    return n;
  }

  std::unique_ptr<ScopedDesktop> desktop_;
  std::unique_ptr<ExsimProcess> exsim_;
  std::unique_ptr<TerminalStandin> terminal_;
  std::unique_ptr<testsupport::VexilProcess> vexil_;
};

TEST_F(RealAnswers, SnapshotsPairsPricesAndFiltersDecode) {
  answerWith("/sapi/v1/margin/account", "sapi_v1_margin_account.json");
  EXPECT_EQ(ask("MARGINACT"),
            R"(CTP#MarginACCOUNT={"created":true,"borrowEnabled":true,)"
            R"("marginLevel":"11.64405625","collateralMarginLevel":"3.2",)"
            R"("totalAssetOfBtc":"6.82728457","totalLiabilityOfBtc":"0.58633215",)"
            R"("totalNetAssetOfBtc":"6.24095242","totalCollateralValueInUSDT":"5.82728457",)"
            R"("tradeEnabled":true,"transferInEnabled":true,"transferOutEnabled":true,)"
            R"("accountType":"MARGIN_1","userAssets":[{"asset":"BTC","borrowed":"0.00000000",)"
            R"("free":"0.00499500","interest":"0.00000000","locked":"0.00000000",)"
            R"("netAsset":"0.00499500"},{"asset":"BNB","borrowed":"201.66666672",)"
            R"("free":"2346.50000000","interest":"0.00000000","locked":"0.00000000",)"
            R"("netAsset":"2144.83333328"},{"asset":"USDT","borrowed":"0.00000000",)"
            R"("free":"0.00000000","interest":"0.00000000","locked":"0.00000000",)"
            R"("netAsset":"0.00000000"}]})");

  answerWith("/sapi/v1/margin/allPairs", "sapi_v1_margin_allPairs.json");
  EXPECT_EQ(ask("PAIRS"),
            R"(CTP#Pairs=[{"id":351637150141315861,"symbol":"BNBBTC","base":"BNB",)"
            R"("quote":"BTC","isMarginTrade":true,"isBuyAllowed":true,"isSellAllowed":true},)"
            R"({"id":351637923235429141,"symbol":"TRXBTC","base":"TRX","quote":"BTC",)"
            R"("isMarginTrade":true,"isBuyAllowed":true,"isSellAllowed":true},)"
            R"({"id":351638524530850581,"symbol":"ETHBTC","base":"ETH","quote":"BTC",)"
            R"("isMarginTrade":true,"isBuyAllowed":true,"isSellAllowed":true}])");

  answerWith("/sapi/v1/asset/wallet/balance", "sapi_v1_asset_wallet_balance.json");
  const std::string wallet = ask("WALLET,USDT");
  EXPECT_EQ(wallet.rfind(R"(CTP#Wallet=[{"activate":true,"balance":"0","walletName":"Spot"},)", 0),
            0u)
      << wallet;
  EXPECT_NE(
      wallet.find(R"({"activate":true,"balance":"0.71842752","walletName":"USDⓈ-M Futures"})"),
      std::string::npos)
      << wallet;

  answerWith("/api/v3/account", "api_v3_account.json");
  EXPECT_EQ(ask("SPOTACT"),
            R"(CTP#SpotACCOUNT={"makerCommission":10,"takerCommission":10,)"
            R"("buyerCommission":0,"sellerCommission":0,"commissionRates":{"maker":"0.00100000",)"
            R"("taker":"0.00100000","buyer":"0.00000000","seller":"0.00000000"},"canTrade":true,)"
            R"("canWithdraw":true,"canDeposit":true,"updateTime":1721808000123,)"
            R"("accountType":"SPOT","balances":[{"asset":"BTC","free":"0.01234000",)"
            R"("locked":"0.00000000"},{"asset":"USDT","free":"152.37810000",)"
            R"("locked":"10.00000000"},{"asset":"BNB","free":"0.00000000",)"
            R"("locked":"0.00000000"}],"permissions":["SPOT"],"uid":354937868})");

  answerWith("/sapi/v1/margin/isolated/account", "sapi_v1_margin_isolated_account.json");
  const std::string iso = ask("ISOMARGINACT");
  EXPECT_EQ(iso.rfind(R"(CTP#IsoMarginACCOUNT={"totalAssetOfBtc":"0.00138500",)", 0), 0u) << iso;
  EXPECT_NE(
      iso.find(R"("quoteAsset":{"asset":"USDT","borrowed":"0.00000000","free":"25.00000000",)"),
      std::string::npos)
      << iso;

  // One position without notional and isolatedWallet: those are written empty.
  answerWith("/fapi/v2/account", "fapi_v2_account.json");
  const std::string fut = ask("FUTUREACT");
  EXPECT_EQ(fut.rfind(R"(CTP#FutureAccount={"assets":[{"asset":"USDT",)", 0), 0u) << fut;
  EXPECT_NE(fut.find(R"("positionAmt":"0","notional":"","bidNotional":"0","askNotional":"0",)"
                     R"("isolatedWallet":"","updateTime":0})"),
            std::string::npos)
      << fut;
  EXPECT_NE(fut.find(R"("positionAmt":"0.010","notional":"32.96400000","bidNotional":"0",)"
                     R"("askNotional":"0","isolatedWallet":"0","updateTime":1721808000456})"),
            std::string::npos)
      << fut;

  answerWith("/dapi/v1/account", "dapi_v1_account.json");
  const std::string del = ask("DELEVERYACT");
  EXPECT_NE(del.find(R"("entryPrice":"0.0","maxQty":"50"}],"updateType":0})"), std::string::npos)
      << del;

  answerWith("/api/v3/ticker/price", "api_v3_ticker_price.json");
  answerWith("/fapi/v2/ticker/price", "fapi_v2_ticker_price.json");
  answerWith("/dapi/v1/ticker/price", "dapi_v1_ticker_price.json");
  EXPECT_EQ(ask("PRICE,S_BTCUSDT.F_BTCUSDT.D_BTCUSD_PERP"),
            "CTPPRICE=;S_BTCUSDT,64912.33000000;F_BTCUSDT,64898.10;D_BTCUSD_PERP,64901.7");

  answerWith("/api/v3/exchangeInfo", "api_v3_exchangeInfo.json");
  answerWith("/fapi/v1/exchangeInfo", "fapi_v1_exchangeInfo.json");
  answerWith("/dapi/v1/exchangeInfo", "dapi_v1_exchangeInfo.json");
  EXPECT_EQ(ask("FILTER,S_BTCUSDT.F_BTCUSDT.D_BTCUSD_PERP"),
            "CTP#Filter=;S_BTCUSDT,9000.00000000,0.00001000,0.00001000,9000000.00000000,"
            "5.00000000,0,BTC,USDT;F_BTCUSDT,1000,0.001,0.001,0,100,0,BTC,USDT;"
            "D_BTCUSD_PERP,1000000,1,1,,,100,BTC,USD");
}

// The exchange's disconnection notice (its own sample, and the same notice inside a stream's
// wrapping) no longer ends its shared connection with an error message for each stream: a
// replacement takes the streams over, the events both connections then deliver reach the
// terminal once, and the old connection closes once the feeds have met.
TEST_F(RealAnswers, TheShutdownNoticeRenewsItsConnectionUnseen) {
  ask("WSPRICE,S_BTCUSDT", "CTP#MSG=Websocket Price successfully");
  ask("WSKLINE,S_BTCUSDT.1m", "CTP#MSG=Websocket KLINE successfully");
  const std::string prices = "/spot/ws/btcusdt@aggTrade";
  const std::string klines = "/spot/ws/btcusdt@kline_1m";
  ASSERT_TRUE(waitOpen(prices));
  ASSERT_TRUE(waitOpen(klines));

  const std::string price =
      "CTPPRICE=S_BTCUSDT,64912.33000000;CM_BTCUSDT,64912.33000000;IM_BTCUSDT,64912.33000000";
  // The kline object holds keys that differ only in case ("l" and "L", "v" and "V").
  const std::string kline =
      "CTP#KLINE=;S_BTCUSDT,1,1721808060,64912.33000000,64950.00000000,64900.10000000,"
      "64930.01000000,12.34567000";
  EXPECT_EQ(stream(prices, "emit", sample("stream_spot_aggTrade.json")), 1);
  EXPECT_EQ(stream(klines, "emit", sample("stream_spot_kline_closed.json")), 1);
  const auto seen = [&](const std::string& text, size_t times) {
    return terminal_->waitFor(
        [&](const std::vector<std::string>& all) { return count(all, text) == times; }, 30s);
  };
  ASSERT_TRUE(seen(price, 1));
  ASSERT_TRUE(seen(kline, 1));
  for (const std::string& notice :
       {std::string("shutdown"), std::string("stream_serverShutdown.json")}) {
    SCOPED_TRACE(notice);
    // One connection carries both streams (the default per_connection): one notice renews it.
    if (notice == "shutdown") {
      EXPECT_EQ(stream(prices, "shutdown"), 1);
    } else {
      EXPECT_EQ(stream(klines, "emit", sample(notice)), 1);
    }
    ASSERT_TRUE(testsupport::waitUntil([&] { return stream(prices, "count") == 2; }, 30s, 10ms))
        << vexil_->stdoutText();
    // The same events on both connections: each reaches the terminal once, and the feeds
    // have met, so the old connection closes.
    EXPECT_EQ(stream(prices, "emit", sample("stream_spot_aggTrade.json")), 2);
    EXPECT_EQ(stream(klines, "emit", sample("stream_spot_kline_closed.json")), 2);
    ASSERT_TRUE(testsupport::waitUntil([&] { return stream(prices, "count") == 1; }, 30s, 10ms))
        << vexil_->stdoutText();
  }
  EXPECT_TRUE(vexil_->waitForOutput("serverShutdown", 5s));
  const std::vector<std::string> all = terminal_->messages();
  EXPECT_EQ(count(all, price), 1u);
  EXPECT_EQ(count(all, kline), 1u);
  EXPECT_EQ(count(all, "CTP#WS_SPOT_PRICE_RE=BTCUSDT"), 0u);
  EXPECT_EQ(count(all, "CTP#WS_SPOT_KLINE_RE=BTCUSDT"), 0u);
}

}  // namespace
