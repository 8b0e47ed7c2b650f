/*
 * Checks that encodeSnapshot turns an exchange's JSON answer into a string laid out by a record
 * schema reached from a root Member. Members come out in the schema's order, unknown keys are
 * dropped, and missing or null members are written as empty values. A parameterized suite compares
 * whole outputs for each account record, with a shuffled case and a sparse case for most records.
 * Two further tests cover failures: bodies that cannot be decoded as the root's shape, and members
 * of the wrong kind, whose error must be the member's path followed by the simdjson message. A
 * last test decodes stored answers from the QEX_EXCHANGE_SAMPLES directory and looks for known
 * fragments.
 */
#include "bridge/orders/snapshot_schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qex::orders {
namespace {

// One table row: the schema root the answer is decoded against, the raw answer body, and the exact
// string the encoder must return. The output is compared byte for byte, so member order, spacing
// and escaping all count.
struct Case {
  // Also becomes the gtest parameter name through the generator passed to
  // INSTANTIATE_TEST_SUITE_P.
  const char* name;
  const Member* root;
  std::string answer;
  std::string expected;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Futures and delivery parts, kept apart so that the account cases stay readable.
const std::string kFutAssetIn =
    R"({"updateTime":1700000000000,"marginAvailable":true,"availableBalance":"l",)"
    R"("crossUnPnl":"k","crossWalletBalance":"j","walletBalance":"i","unrealizedProfit":"h",)"
    R"("positionInitialMargin":"g","openOrderInitialMargin":"f","maxWithdrawAmount":"e",)"
    R"("marginBalance":"d","maintMargin":"c","initialMargin":"b","asset":"USDT","extra":"x"})";
// Same values in schema order with the unknown "extra" key gone. The input lists the members
// reversed, so any order carried over from the answer would break the match.
const std::string kFutAssetOut =
    R"({"asset":"USDT","initialMargin":"b","maintMargin":"c","marginBalance":"d",)"
    R"("maxWithdrawAmount":"e","openOrderInitialMargin":"f","positionInitialMargin":"g",)"
    R"("unrealizedProfit":"h","walletBalance":"i","crossWalletBalance":"j","crossUnPnl":"k",)"
    R"("availableBalance":"l","marginAvailable":true,"updateTime":1700000000000})";
// The updateTime of -5 is accepted, so this member decodes as a signed integer. breakEvenPrice is
// missing from the expected text, so it is dropped as unknown.
const std::string kFutPosIn =
    R"({"updateTime":-5,"isolatedWallet":"p","askNotional":"o","bidNotional":"n",)"
    R"("notional":"m","positionAmt":"l","positionSide":"BOTH","maxNotional":"j",)"
    R"("entryPrice":"i","unrealizedProfit":"h","symbol":"BTCUSDT","positionInitialMargin":"f",)"
    R"("openOrderInitialMargin":"e","maintMargin":"d","initialMargin":"c","leverage":"20",)"
    R"("isolated":true,"breakEvenPrice":"0"})";
// Each letter ties an output value to its input key, so a value written under the wrong member
// would change the text.
const std::string kFutPosOut =
    R"({"isolated":true,"leverage":"20","initialMargin":"c","maintMargin":"d",)"
    R"("openOrderInitialMargin":"e","positionInitialMargin":"f","symbol":"BTCUSDT",)"
    R"("unrealizedProfit":"h","entryPrice":"i","maxNotional":"j","positionSide":"BOTH",)"
    R"("positionAmt":"l","notional":"m","bidNotional":"n","askNotional":"o",)"
    R"("isolatedWallet":"p","updateTime":-5})";
// The delivery asset input carries updateTime, which the expected text lacks, so that member is
// not part of this record's schema.
const std::string kDelAssetIn =
    R"({"availableBalance":"d12","crossUnPnl":"d11","crossWalletBalance":"d10",)"
    R"("maxWithdrawAmount":"d9","openOrderInitialMargin":"d8","positionInitialMargin":"d7",)"
    R"("initialMargin":"d6","maintMargin":"d5","marginBalance":"d4","unrealizedProfit":"d3",)"
    R"("walletBalance":"d2","asset":"BTC","updateTime":1})";
const std::string kDelAssetOut =
    R"({"asset":"BTC","walletBalance":"d2","unrealizedProfit":"d3","marginBalance":"d4",)"
    R"("maintMargin":"d5","initialMargin":"d6","positionInitialMargin":"d7",)"
    R"("openOrderInitialMargin":"d8","maxWithdrawAmount":"d9","crossWalletBalance":"d10",)"
    R"("crossUnPnl":"d11","availableBalance":"d12"})";
// notionalValue and updateTime are absent from kDelPosOut, so both are dropped. An explicit false
// for isolated is kept as false.
const std::string kDelPosIn =
    R"({"maxQty":"p12","entryPrice":"p11","positionSide":"LONG","isolated":false,)"
    R"("leverage":"p8","openOrderInitialMargin":"p7","positionInitialMargin":"p6",)"
    R"("unrealizedProfit":"p5","maintMargin":"p4","initialMargin":"p3","positionAmt":"p2",)"
    R"("symbol":"BTCUSD_PERP","notionalValue":"9","updateTime":5})";
const std::string kDelPosOut =
    R"({"symbol":"BTCUSD_PERP","positionAmt":"p2","initialMargin":"p3","maintMargin":"p4",)"
    R"("unrealizedProfit":"p5","positionInitialMargin":"p6","openOrderInitialMargin":"p7",)"
    R"("leverage":"p8","isolated":false,"positionSide":"LONG","entryPrice":"p11","maxQty":"p12"})";
// Nested isolated-margin asset as written when the answer leaves it out: every text member is ""
// and every flag false, so the encoder writes an object of empty members rather than null.
const std::string kEmptyIsoAsset =
    R"({"asset":"","borrowed":"","free":"","interest":"","locked":"","netAsset":"",)"
    R"("netAssetOfBtc":"","borrowEnabled":false,"repayEnabled":false,"totalAsset":""})";

const Case kCases[] = {
    {"wallet_shuffled", &kWalletRoot,
     R"([{"walletName":"Spot","extra":1,"balance":"0.5","activate":true},{"balance":"1"}])",
     R"([{"activate":true,"balance":"0.5","walletName":"Spot"},)"
     R"({"activate":false,"balance":"1","walletName":""}])"},
    {"wallet_empty", &kWalletRoot, "[]", "[]"},
    {"spot_shuffled", &kSpotAccountRoot,
     R"({"uid":354937868,"permissions":["SPOT","MARGIN"],)"
     R"("balances":[{"locked":"0.0","free":"1.5","asset":"BTC","x":"y"}],"accountType":"SPOT",)"
     R"("updateTime":18446744073709551615,"canDeposit":true,"canWithdraw":false,"canTrade":true,)"
     R"("commissionRates":{"seller":"0.004","buyer":"0.003","taker":"0.002","maker":"0.001",)"
     R"("extra":"z"},"sellerCommission":3,"buyerCommission":2,"takerCommission":-1,)"
     R"("makerCommission":15,"brokered":false,"requireSelfTradePrevention":false})",
     R"({"makerCommission":15,"takerCommission":-1,"buyerCommission":2,"sellerCommission":3,)"
     R"("commissionRates":{"maker":"0.001","taker":"0.002","buyer":"0.003","seller":"0.004"},)"
     R"("canTrade":true,"canWithdraw":false,"canDeposit":true,"updateTime":18446744073709551615,)"
     R"("accountType":"SPOT","balances":[{"asset":"BTC","free":"1.5","locked":"0.0"}],)"
     R"("permissions":["SPOT","MARGIN"],"uid":354937868})"},
    {"spot_missing", &kSpotAccountRoot, R"({"canTrade":true,"balances":[]})",
     R"({"makerCommission":0,"takerCommission":0,"buyerCommission":0,"sellerCommission":0,)"
     R"("commissionRates":{"maker":"","taker":"","buyer":"","seller":""},"canTrade":true,)"
     R"("canWithdraw":false,"canDeposit":false,"updateTime":0,"accountType":"","balances":[],)"
     R"("permissions":null,"uid":0})"},
    {"margin_shuffled", &kMarginAccountRoot,
     R"({"userAssets":[{"netAsset":"0.9","locked":"0","interest":"0.001","free":"1",)"
     R"("borrowed":"0.1","asset":"BTC","extra":1}],"accountType":"MARGIN_1",)"
     R"("transferOutEnabled":true,"transferInEnabled":false,"tradeEnabled":true,)"
     R"("totalCollateralValueInUSDT":"5.7","totalNetAssetOfBtc":"0.9",)"
     R"("totalLiabilityOfBtc":"0.1","totalAssetOfBtc":"1","collateralMarginLevel":"8.1",)"
     R"("marginLevel":"11.6","borrowEnabled":true,"created":true,"unknownKey":{"a":[1,2]}})",
     R"({"created":true,"borrowEnabled":true,"marginLevel":"11.6","collateralMarginLevel":"8.1",)"
     R"("totalAssetOfBtc":"1","totalLiabilityOfBtc":"0.1","totalNetAssetOfBtc":"0.9",)"
     R"("totalCollateralValueInUSDT":"5.7","tradeEnabled":true,"transferInEnabled":false,)"
     R"("transferOutEnabled":true,"accountType":"MARGIN_1","userAssets":[{"asset":"BTC",)"
     R"("borrowed":"0.1","free":"1","interest":"0.001","locked":"0","netAsset":"0.9"}]})"},
    {"margin_missing", &kMarginAccountRoot,
     R"({"marginLevel":"999","userAssets":[{"asset":"USDT"}]})",
     R"({"created":false,"borrowEnabled":false,"marginLevel":"999","collateralMarginLevel":"",)"
     R"("totalAssetOfBtc":"","totalLiabilityOfBtc":"","totalNetAssetOfBtc":"",)"
     R"("totalCollateralValueInUSDT":"","tradeEnabled":false,"transferInEnabled":false,)"
     R"("transferOutEnabled":false,"accountType":"","userAssets":[{"asset":"USDT","borrowed":"",)"
     R"("free":"","interest":"","locked":"","netAsset":""}]})"},
    {"isomargin_shuffled", &kIsoMarginAccountRoot,
     R"({"totalNetAssetOfBtc":"0.3","assets":[{"tradeEnabled":true,"liquidateRate":"0.5",)"
     R"("liquidatePrice":"100","indexPrice":"30000","marginRatio":"10",)"
     R"("marginLevelStatus":"NORMAL","marginLevel":"2.5","enabled":true,"isolatedCreated":true,)"
     R"("baseAsset":{"totalAsset":"1","repayEnabled":true,"borrowEnabled":false,)"
     R"("netAssetOfBtc":"1","netAsset":"1","locked":"0","interest":"0","free":"1",)"
     R"("borrowed":"0","asset":"BTC","x":0},"quoteAsset":{"asset":"USDT","borrowed":"2",)"
     R"("free":"3","interest":"0.1","locked":"0","netAsset":"1","netAssetOfBtc":"0.0001",)"
     R"("borrowEnabled":true,"repayEnabled":false,"totalAsset":"3"},"symbol":"BTCUSDT",)"
     R"("extra":"e"}],"totalLiabilityOfBtc":"0.2","totalAssetOfBtc":"0.5","unknown":null})",
     R"({"totalAssetOfBtc":"0.5","totalLiabilityOfBtc":"0.2","totalNetAssetOfBtc":"0.3",)"
     R"("assets":[{"symbol":"BTCUSDT","quoteAsset":{"asset":"USDT","borrowed":"2","free":"3",)"
     R"("interest":"0.1","locked":"0","netAsset":"1","netAssetOfBtc":"0.0001",)"
     R"("borrowEnabled":true,"repayEnabled":false,"totalAsset":"3"},"baseAsset":{"asset":"BTC",)"
     R"("borrowed":"0","free":"1","interest":"0","locked":"0","netAsset":"1",)"
     R"("netAssetOfBtc":"1","borrowEnabled":false,"repayEnabled":true,"totalAsset":"1"},)"
     R"("isolatedCreated":true,"enabled":true,"marginLevel":"2.5","marginLevelStatus":"NORMAL",)"
     R"("marginRatio":"10","indexPrice":"30000","liquidatePrice":"100","liquidateRate":"0.5",)"
     R"("tradeEnabled":true}]})"},
    {"isomargin_missing", &kIsoMarginAccountRoot, R"({"assets":[{"symbol":"ETHUSDT"}]})",
     R"({"totalAssetOfBtc":"","totalLiabilityOfBtc":"","totalNetAssetOfBtc":"",)"
     R"("assets":[{"symbol":"ETHUSDT","quoteAsset":)" +
         kEmptyIsoAsset + R"(,"baseAsset":)" + kEmptyIsoAsset +
         R"(,"isolatedCreated":false,"enabled":false,"marginLevel":"","marginLevelStatus":"",)"
         R"("marginRatio":"","indexPrice":"","liquidatePrice":"","liquidateRate":"",)"
         R"("tradeEnabled":false}]})"},
    {"future_shuffled", &kFutureAccountRoot,
     R"({"positions":[)" + kFutPosIn +
         R"(],"maxWithdrawAmount":"t11","availableBalance":"t10","totalCrossUnPnl":"t9",)"
         R"("totalCrossWalletBalance":"t8","totalOpenOrderInitialMargin":"t7",)"
         R"("totalPositionInitialMargin":"t6","totalMarginBalance":"t5",)"
         R"("totalUnrealizedProfit":"t4","totalWalletBalance":"t3","totalMaintMargin":"t2",)"
         R"("totalInitialMargin":"t1","multiAssetsMargin":true,"updateTime":0,)"
         R"("canWithdraw":true,"canDeposit":false,"canTrade":true,"feeTier":2,"assets":[)" +
         kFutAssetIn + R"(],"tradeGroupId":-1})",
     R"({"assets":[)" + kFutAssetOut +
         R"(],"feeTier":2,"canTrade":true,"canDeposit":false,"canWithdraw":true,"updateTime":0,)"
         R"("multiAssetsMargin":true,"totalInitialMargin":"t1","totalMaintMargin":"t2",)"
         R"("totalWalletBalance":"t3","totalUnrealizedProfit":"t4","totalMarginBalance":"t5",)"
         R"("totalPositionInitialMargin":"t6","totalOpenOrderInitialMargin":"t7",)"
         R"("totalCrossWalletBalance":"t8","totalCrossUnPnl":"t9","availableBalance":"t10",)"
         R"("maxWithdrawAmount":"t11","positions":[)" +
         kFutPosOut + "]}"},
    {"future_missing", &kFutureAccountRoot, R"({"feeTier":1,"positions":[{"symbol":"ETHUSDT"}]})",
     R"({"assets":null,"feeTier":1,"canTrade":false,"canDeposit":false,"canWithdraw":false,)"
     R"("updateTime":0,"multiAssetsMargin":false,"totalInitialMargin":"","totalMaintMargin":"",)"
     R"("totalWalletBalance":"","totalUnrealizedProfit":"","totalMarginBalance":"",)"
     R"("totalPositionInitialMargin":"","totalOpenOrderInitialMargin":"",)"
     R"("totalCrossWalletBalance":"","totalCrossUnPnl":"","availableBalance":"",)"
     R"("maxWithdrawAmount":"","positions":[{"isolated":false,"leverage":"","initialMargin":"",)"
     R"("maintMargin":"","openOrderInitialMargin":"","positionInitialMargin":"",)"
     R"("symbol":"ETHUSDT","unrealizedProfit":"","entryPrice":"","maxNotional":"",)"
     R"("positionSide":"","positionAmt":"","notional":"","bidNotional":"","askNotional":"",)"
     R"("isolatedWallet":"","updateTime":0}]})"},
    {"delevery_shuffled", &kDeleveryAccountRoot,
     R"({"updateType":7,"positions":[)" + kDelPosIn +
         R"(],"feeTier":3,"canWithdraw":true,"canTrade":false,"canDeposit":true,"assets":[)" +
         kDelAssetIn + R"(],"updateTime":99})",
     R"({"assets":[)" + kDelAssetOut +
         R"(],"canDeposit":true,"canTrade":false,"canWithdraw":true,"feeTier":3,"positions":[)" +
         kDelPosOut + R"(],"updateType":7})"},
    // The time under updateTime is not taken for updateType.
    {"delevery_missing", &kDeleveryAccountRoot, R"({"updateTime":1700000000000,"canTrade":true})",
     R"({"assets":null,"canDeposit":false,"canTrade":true,"canWithdraw":false,"feeTier":0,)"
     R"("positions":null,"updateType":0})"},
    // Null reads as missing: members, list elements and nested records are written empty.
    {"spot_nulls", &kSpotAccountRoot,
     R"({"makerCommission":null,"commissionRates":null,"canTrade":null,"updateTime":null,)"
     R"("accountType":null,"balances":[null,{"asset":"BTC","free":null}],)"
     R"("permissions":["SPOT",null],"uid":null})",
     R"({"makerCommission":0,"takerCommission":0,"buyerCommission":0,"sellerCommission":0,)"
     R"("commissionRates":{"maker":"","taker":"","buyer":"","seller":""},"canTrade":false,)"
     R"("canWithdraw":false,"canDeposit":false,"updateTime":0,"accountType":"",)"
     R"("balances":[{"asset":"","free":"","locked":""},{"asset":"BTC","free":"","locked":""}],)"
     R"("permissions":["SPOT",""],"uid":0})"},
    // The exchange spells the collateral value with a capital T: a key differing only in case
    // is taken when the exact one is missing; the record keeps its own spelling.
    {"margin_key_case", &kMarginAccountRoot,
     R"({"TotalCollateralValueInUSDT":"5.82728457","MARGINLEVEL":"2","marginLevel":"3"})",
     R"({"created":false,"borrowEnabled":false,"marginLevel":"3","collateralMarginLevel":"",)"
     R"("totalAssetOfBtc":"","totalLiabilityOfBtc":"","totalNetAssetOfBtc":"",)"
     R"("totalCollateralValueInUSDT":"5.82728457","tradeEnabled":false,)"
     R"("transferInEnabled":false,"transferOutEnabled":false,"accountType":"",)"
     R"("userAssets":null})"},
    {"text_escaping", &kWalletRoot,
     R"([{"walletName":"a\"b\\c\nd\u0001\/é中","balance":"\u4e2d"}])",
     R"([{"activate":false,"balance":"中","walletName":"a\"b\\c\nd\u0001/é中"}])"},
};

// Empty fixture; it exists only so TEST_P can receive a Case as its parameter.
class SnapshotEncoding : public ::testing::TestWithParam<Case> {};

TEST_P(SnapshotEncoding, WritesRecordOrderAndEmptyValues) {
  const Case& c = GetParam();
  // Dereferences root, so every row must point at a defined schema.
  auto out = encodeSnapshot(c.answer, *c.root);
  // ASSERT, so value() is never read from a failed result; the decoder's text is printed instead.
  ASSERT_TRUE(out.ok()) << out.error();
  // Whole-string equality: an extra space or a different member order fails just like a wrong
  // value.
  EXPECT_EQ(out.value(), c.expected);
}

// gtest needs generated names that are unique and made only of letters, digits and underscores, so
// each new row needs such a name.
INSTANTIATE_TEST_SUITE_P(Records, SnapshotEncoding, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only checks that decoding fails and that some error text comes back; the wording is left to the
// decoder.
TEST(SnapshotEncodingFailures, UndecodableAnswersFailWithTheDecoderText) {
  struct Bad {
    const Member* root;
    const char* body;
  };
  // Covers a root of the wrong kind (an object for the wallet array, an array for spot, a string
  // for futures), an HTML page, an empty body, a truncated array and a literal null at the root.
  const Bad bad[] = {
      {&kWalletRoot, R"({"activate":true})"},  // the wallet list is an array
      {&kSpotAccountRoot, "[]"},
      {&kFutureAccountRoot, "\"text\""},
      {&kDeleveryAccountRoot, "<html><body>502 Bad Gateway</body></html>"},
      {&kMarginAccountRoot, ""},
      {&kIsoMarginAccountRoot, R"({"assets":[)"},
      {&kSpotAccountRoot, "null"},
  };
  // EXPECT rather than ASSERT, so every body runs and reports on its own.
  for (const Bad& b : bad) {
    auto out = encodeSnapshot(b.body, *b.root);
    EXPECT_FALSE(out.ok()) << b.body;
    // Streaming b.body names the failing input in the report.
    EXPECT_FALSE(out.error().empty()) << b.body;
  }
}

// A member of the wrong kind fails the snapshot with the decoder's text, which names the
// member's place; one case per kind of mismatch, spread over the records.
TEST(SnapshotEncodingFailures, MembersOfTheWrongKindFail) {
  struct Bad {
    const char* what;
    const Member* root;
    std::string body;
    std::string error;  // the whole error text
  };
  // Expected messages are taken from simdjson itself, so the test follows the library's wording
  // and fixes only the path written before ": ".
  const std::string kType = simdjson::error_message(simdjson::INCORRECT_TYPE);
  // Used where a number has the right kind but does not fit the member's integer type.
  const std::string kRange = simdjson::error_message(simdjson::NUMBER_OUT_OF_RANGE);
  // Paths join object members with dots and list positions with [i], starting with [i] when the
  // root is an array, as in "[1].activate". The first row shows decoding continues past a valid
  // element and reports the later one. The feeTier value is accepted as spot updateTime in
  // spot_shuffled, so this row shows feeTier takes a narrower integer range.
  const Bad bad[] = {
      {"text for a flag", &kWalletRoot, R"([{"activate":true},{"activate":"true"}])",
       "[1].activate: " + kType},
      {"number for a text", &kWalletRoot, R"([{"balance":0.5}])", "[0].balance: " + kType},
      {"text for an integer", &kSpotAccountRoot, R"({"makerCommission":"10"})",
       "makerCommission: " + kType},
      {"fraction for an integer", &kSpotAccountRoot, R"({"uid":1.5})", "uid: " + kType},
      {"negative for an unsigned integer", &kSpotAccountRoot, R"({"updateTime":-1})",
       "updateTime: " + kRange},
      {"integer beyond 64 bits", &kFutureAccountRoot, R"({"feeTier":18446744073709551615})",
       "feeTier: " + kRange},
      {"text for an object", &kSpotAccountRoot, R"({"commissionRates":"x"})",
       "commissionRates: " + kType},
      {"object for a list", &kSpotAccountRoot, R"({"balances":{"asset":"BTC"}})",
       "balances: " + kType},
      {"number in a list of texts", &kSpotAccountRoot, R"({"permissions":["SPOT",1]})",
       "permissions[1]: " + kType},
      {"number in a list of records", &kMarginAccountRoot, R"({"userAssets":[{},1]})",
       "userAssets[1]: " + kType},
      {"list for a nested record", &kIsoMarginAccountRoot,
       R"({"assets":[{"symbol":"BTCUSDT","baseAsset":[]}]})", "assets[0].baseAsset: " + kType},
      {"flag deep inside", &kFutureAccountRoot, R"({"positions":[{"isolated":"false"}]})",
       "positions[0].isolated: " + kType},
      {"list for an integer", &kDeleveryAccountRoot, R"({"updateType":[]})",
       "updateType: " + kType},
  };
  // Rows run in order; a row that unexpectedly decodes stops the test at once.
  for (const Bad& b : bad) {
    auto out = encodeSnapshot(b.body, *b.root);
    // The streamed value() is evaluated only when this assertion fails, which is exactly when out
    // holds a value, so the produced text is shown.
    ASSERT_FALSE(out.ok()) << b.what << ": " << out.value();
    // The full error text is compared, so the path format and the separator are part of what
    // callers can rely on.
    EXPECT_EQ(out.error(), b.error) << b.what;
  }
}

// The exchange's own answers (members, kinds and spellings as it sends them) all decode.
TEST(SnapshotEncoding, RealAnswersDecode) {
  // Each stored answer is checked only for listed fragments of the output, and each fragment pins
  // one value, spelling or layout. The futures pair shows a position whose notional comes out as
  // "" beside one that carries a value.
  struct Real {
    const char* file;
    const Member* root;
    std::vector<std::string> contains;
  } real[] = {
      {"api_v3_account.json", &kSpotAccountRoot, {R"("updateTime":1721808000123,)"}},
      {"sapi_v1_margin_account.json",
       &kMarginAccountRoot,
       {R"("totalCollateralValueInUSDT":"5.82728457")"}},
      {"sapi_v1_margin_isolated_account.json",
       &kIsoMarginAccountRoot,
       {R"("marginLevelStatus":"EXCESSIVE")"}},
      {"fapi_v2_account.json",
       &kFutureAccountRoot,
       {R"("notional":"","bidNotional":"0")", R"("notional":"32.96400000")"}},
      {"dapi_v1_account.json", &kDeleveryAccountRoot, {R"(],"updateType":0})"}},
      {"sapi_v1_asset_wallet_balance.json", &kWalletRoot, {R"("walletName":"USDⓈ-M Futures")"}},
  };
  for (const Real& r : real) {
    // The directory comes from the QEX_EXCHANGE_SAMPLES macro; binary mode keeps the file's bytes
    // without newline translation.
    std::ifstream in(std::string(QEX_EXCHANGE_SAMPLES) + "/" + r.file, std::ios::binary);
    std::ostringstream body;
    // Copies the whole file into the string in one step.
    body << in.rdbuf();
    // A missing or unreadable file leaves the body empty, so the test stops here with the file
    // name instead of reporting a decoder error.
    ASSERT_FALSE(body.str().empty()) << r.file;
    // The body is passed whole, so a sample must hold exactly one answer in the root's shape.
    auto out = encodeSnapshot(body.str(), *r.root);
    ASSERT_TRUE(out.ok()) << r.file << ": " << out.error();
    // Every fragment is checked even after a miss, so one run shows all the fragments that are
    // absent.
    for (const auto& part : r.contains) {
      // Prints the whole output on a miss so the text that differs can be found.
      EXPECT_NE(out->find(part), std::string::npos) << r.file << ": " << *out;
    }
  }
}

}  // namespace
}  // namespace qex::orders
