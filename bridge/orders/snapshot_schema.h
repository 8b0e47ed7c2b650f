// Account snapshots are re-encoded from fixed records, never passed through. Each record is
// declared here once as data (key, kind, nested record); the exchange module's record
// encoder writes a decoded answer along it (see bridge/exchange/answer_record.h for how
// members are found, and when they are written empty or fail the answer).
#pragma once

#include <string>
#include <string_view>

#include "bridge/exchange/answer_record.h"
#include "common/json_text.h"
#include "common/result.h"

namespace qex::orders {

using exchange::Kind;
using exchange::Member;
using exchange::Schema;

namespace schema_data {

inline constexpr Member kWalletEntryMembers[] = {
    {"activate", Kind::Flag},
    {"balance", Kind::Text},
    {"walletName", Kind::Text},
};
inline constexpr Schema kWalletEntry{kWalletEntryMembers};

inline constexpr Member kCommissionRatesMembers[] = {
    {"maker", Kind::Text},
    {"taker", Kind::Text},
    {"buyer", Kind::Text},
    {"seller", Kind::Text},
};
inline constexpr Schema kCommissionRates{kCommissionRatesMembers};

inline constexpr Member kSpotBalanceMembers[] = {
    {"asset", Kind::Text},
    {"free", Kind::Text},
    {"locked", Kind::Text},
};
inline constexpr Schema kSpotBalance{kSpotBalanceMembers};

inline constexpr Member kSpotAccountMembers[] = {
    {"makerCommission", Kind::Int64},
    {"takerCommission", Kind::Int64},
    {"buyerCommission", Kind::Int64},
    {"sellerCommission", Kind::Int64},
    {"commissionRates", Kind::Object, &kCommissionRates},
    {"canTrade", Kind::Flag},
    {"canWithdraw", Kind::Flag},
    {"canDeposit", Kind::Flag},
    {"updateTime", Kind::UInt64},
    {"accountType", Kind::Text},
    {"balances", Kind::ObjectArray, &kSpotBalance},
    {"permissions", Kind::TextArray},
    {"uid", Kind::Int64},
};
inline constexpr Schema kSpotAccount{kSpotAccountMembers};

inline constexpr Member kMarginUserAssetMembers[] = {
    {"asset", Kind::Text},    {"borrowed", Kind::Text}, {"free", Kind::Text},
    {"interest", Kind::Text}, {"locked", Kind::Text},   {"netAsset", Kind::Text},
};
inline constexpr Schema kMarginUserAsset{kMarginUserAssetMembers};

inline constexpr Member kMarginAccountMembers[] = {
    {"created", Kind::Flag},
    {"borrowEnabled", Kind::Flag},
    {"marginLevel", Kind::Text},
    {"collateralMarginLevel", Kind::Text},
    {"totalAssetOfBtc", Kind::Text},
    {"totalLiabilityOfBtc", Kind::Text},
    {"totalNetAssetOfBtc", Kind::Text},
    {"totalCollateralValueInUSDT", Kind::Text},
    {"tradeEnabled", Kind::Flag},
    {"transferInEnabled", Kind::Flag},
    {"transferOutEnabled", Kind::Flag},
    {"accountType", Kind::Text},
    {"userAssets", Kind::ObjectArray, &kMarginUserAsset},
};
inline constexpr Schema kMarginAccount{kMarginAccountMembers};

inline constexpr Member kIsolatedAssetMembers[] = {
    {"asset", Kind::Text},         {"borrowed", Kind::Text},      {"free", Kind::Text},
    {"interest", Kind::Text},      {"locked", Kind::Text},        {"netAsset", Kind::Text},
    {"netAssetOfBtc", Kind::Text}, {"borrowEnabled", Kind::Flag}, {"repayEnabled", Kind::Flag},
    {"totalAsset", Kind::Text},
};
inline constexpr Schema kIsolatedAsset{kIsolatedAssetMembers};

inline constexpr Member kIsolatedPairMembers[] = {
    {"symbol", Kind::Text},
    {"quoteAsset", Kind::Object, &kIsolatedAsset},
    {"baseAsset", Kind::Object, &kIsolatedAsset},
    {"isolatedCreated", Kind::Flag},
    {"enabled", Kind::Flag},
    {"marginLevel", Kind::Text},
    {"marginLevelStatus", Kind::Text},
    {"marginRatio", Kind::Text},
    {"indexPrice", Kind::Text},
    {"liquidatePrice", Kind::Text},
    {"liquidateRate", Kind::Text},
    {"tradeEnabled", Kind::Flag},
};
inline constexpr Schema kIsolatedPair{kIsolatedPairMembers};

inline constexpr Member kIsoMarginAccountMembers[] = {
    {"totalAssetOfBtc", Kind::Text},
    {"totalLiabilityOfBtc", Kind::Text},
    {"totalNetAssetOfBtc", Kind::Text},
    {"assets", Kind::ObjectArray, &kIsolatedPair},
};
inline constexpr Schema kIsoMarginAccount{kIsoMarginAccountMembers};

inline constexpr Member kFuturesAssetMembers[] = {
    {"asset", Kind::Text},
    {"initialMargin", Kind::Text},
    {"maintMargin", Kind::Text},
    {"marginBalance", Kind::Text},
    {"maxWithdrawAmount", Kind::Text},
    {"openOrderInitialMargin", Kind::Text},
    {"positionInitialMargin", Kind::Text},
    {"unrealizedProfit", Kind::Text},
    {"walletBalance", Kind::Text},
    {"crossWalletBalance", Kind::Text},
    {"crossUnPnl", Kind::Text},
    {"availableBalance", Kind::Text},
    {"marginAvailable", Kind::Flag},
    {"updateTime", Kind::Int64},
};
inline constexpr Schema kFuturesAsset{kFuturesAssetMembers};

inline constexpr Member kFuturesPositionMembers[] = {
    {"isolated", Kind::Flag},
    {"leverage", Kind::Text},
    {"initialMargin", Kind::Text},
    {"maintMargin", Kind::Text},
    {"openOrderInitialMargin", Kind::Text},
    {"positionInitialMargin", Kind::Text},
    {"symbol", Kind::Text},
    {"unrealizedProfit", Kind::Text},
    {"entryPrice", Kind::Text},
    {"maxNotional", Kind::Text},
    {"positionSide", Kind::Text},
    {"positionAmt", Kind::Text},
    // The documented answer has neither notional nor isolatedWallet; recorded ones have them.
    {"notional", Kind::Text, nullptr, true},
    {"bidNotional", Kind::Text},
    {"askNotional", Kind::Text},
    {"isolatedWallet", Kind::Text, nullptr, true},
    {"updateTime", Kind::Int64},
};
inline constexpr Schema kFuturesPosition{kFuturesPositionMembers};

inline constexpr Member kFutureAccountMembers[] = {
    {"assets", Kind::ObjectArray, &kFuturesAsset},
    {"feeTier", Kind::Int64},
    {"canTrade", Kind::Flag},
    {"canDeposit", Kind::Flag},
    {"canWithdraw", Kind::Flag},
    {"updateTime", Kind::Int64},
    {"multiAssetsMargin", Kind::Flag},
    {"totalInitialMargin", Kind::Text},
    {"totalMaintMargin", Kind::Text},
    {"totalWalletBalance", Kind::Text},
    {"totalUnrealizedProfit", Kind::Text},
    {"totalMarginBalance", Kind::Text},
    {"totalPositionInitialMargin", Kind::Text},
    {"totalOpenOrderInitialMargin", Kind::Text},
    {"totalCrossWalletBalance", Kind::Text},
    {"totalCrossUnPnl", Kind::Text},
    {"availableBalance", Kind::Text},
    {"maxWithdrawAmount", Kind::Text},
    {"positions", Kind::ObjectArray, &kFuturesPosition},
};
inline constexpr Schema kFutureAccount{kFutureAccountMembers};

inline constexpr Member kDeliveryAssetMembers[] = {
    {"asset", Kind::Text},
    {"walletBalance", Kind::Text},
    {"unrealizedProfit", Kind::Text},
    {"marginBalance", Kind::Text},
    {"maintMargin", Kind::Text},
    {"initialMargin", Kind::Text},
    {"positionInitialMargin", Kind::Text},
    {"openOrderInitialMargin", Kind::Text},
    {"maxWithdrawAmount", Kind::Text},
    {"crossWalletBalance", Kind::Text},
    {"crossUnPnl", Kind::Text},
    {"availableBalance", Kind::Text},
};
inline constexpr Schema kDeliveryAsset{kDeliveryAssetMembers};

inline constexpr Member kDeliveryPositionMembers[] = {
    {"symbol", Kind::Text},
    {"positionAmt", Kind::Text},
    {"initialMargin", Kind::Text},
    {"maintMargin", Kind::Text},
    {"unrealizedProfit", Kind::Text},
    {"positionInitialMargin", Kind::Text},
    {"openOrderInitialMargin", Kind::Text},
    {"leverage", Kind::Text},
    {"isolated", Kind::Flag},
    {"positionSide", Kind::Text},
    {"entryPrice", Kind::Text},
    {"maxQty", Kind::Text},
};
inline constexpr Schema kDeliveryPosition{kDeliveryPositionMembers};

// The last member is updateType, read from updateType only (never from updateTime); the
// exchange's answer carries updateTime, so it is mostly written 0.
inline constexpr Member kDeleveryAccountMembers[] = {
    {"assets", Kind::ObjectArray, &kDeliveryAsset},
    {"canDeposit", Kind::Flag},
    {"canTrade", Kind::Flag},
    {"canWithdraw", Kind::Flag},
    {"feeTier", Kind::Int64},
    {"positions", Kind::ObjectArray, &kDeliveryPosition},
    {"updateType", Kind::Int64, nullptr, true},
};
inline constexpr Schema kDeleveryAccount{kDeleveryAccountMembers};

}  // namespace schema_data

// The shape of each answer's root.
inline constexpr Member kWalletRoot{"", Kind::ObjectArray, &schema_data::kWalletEntry};
inline constexpr Member kSpotAccountRoot{"", Kind::Object, &schema_data::kSpotAccount};
inline constexpr Member kMarginAccountRoot{"", Kind::Object, &schema_data::kMarginAccount};
inline constexpr Member kIsoMarginAccountRoot{"", Kind::Object, &schema_data::kIsoMarginAccount};
inline constexpr Member kFutureAccountRoot{"", Kind::Object, &schema_data::kFutureAccount};
inline constexpr Member kDeleveryAccountRoot{"", Kind::Object, &schema_data::kDeleveryAccount};

// Decodes body and writes it along root (an Object or ObjectArray member) as compact JSON.
// Fails with the decoder's text when body is not JSON, its root has another kind, or a
// member has the wrong kind.
inline Result<std::string> encodeSnapshot(std::string_view body, const Member& root) {
  return exchange::encodeRecord(body, root);
}

// Appends text as a JSON string literal (quotes, backslashes and control characters
// escaped; other bytes kept).
using ::qex::appendJsonString;

}  // namespace qex::orders
