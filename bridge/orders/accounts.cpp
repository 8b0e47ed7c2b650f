#include "bridge/orders/accounts.h"

#include <memory>

#include "bridge/core/context.h"
#include "bridge/core/log.h"
#include "bridge/orders/exchange_call.h"
#include "bridge/orders/snapshot_schema.h"

namespace qex {
namespace {

using exchange::Auth;
using exchange::Request;

// One account snapshot: which client, path and record schema, and the reply's two keys.
struct SnapshotRow {
  Family family;
  std::string_view path;
  const orders::Member& root;
  const char* successKey;
  const char* failurePrefix;
  bool sendsQuoteAsset;  // the wallet asks in the quote asset of field 1
};

const SnapshotRow kWallet{Family::Spot,  exchange::kWalletBalance.path, orders::kWalletRoot,
                          "CTP#Wallet=", "CTP#MSG=error in getwallet",  true};
const SnapshotRow kSpot{
    Family::Spot,       familyRow(Family::Spot).accountPath, orders::kSpotAccountRoot,
    "CTP#SpotACCOUNT=", "CTP#MSG=error in getspotaccount",   false};
const SnapshotRow kMargin{
    Family::Spot,         marginRow(MarginKind::Cross).accountPath, orders::kMarginAccountRoot,
    "CTP#MarginACCOUNT=", "CTP#MSG=error in getmarginaccount",      false};
const SnapshotRow kIsoMargin{Family::Spot,
                             marginRow(MarginKind::Isolated).accountPath,
                             orders::kIsoMarginAccountRoot,
                             "CTP#IsoMarginACCOUNT=",
                             "CTP#MSG=error in getisomarginaccount",
                             false};
const SnapshotRow kFutures{
    Family::Futures,      familyRow(Family::Futures).accountPath, orders::kFutureAccountRoot,
    "CTP#FutureAccount=", "CTP#MSG=error in getfutureaccount",    false};
const SnapshotRow kDelivery{
    Family::Delivery,       familyRow(Family::Delivery).accountPath, orders::kDeleveryAccountRoot,
    "CTP#DeleveryAccount=", "CTP#MSG=error in getdelevery account",  false};

std::string snapshot(Context& ctx, const SnapshotRow& row, const std::vector<std::string>& fields) {
  Request req;
  req.method = "GET";
  req.path = std::string(row.path);
  if (row.sendsQuoteAsset) {
    // The quote asset goes to the exchange as it stands, empty included.
    req.params = {{"quoteAsset", fields.size() > 1 ? fields[1] : std::string()}};
  }
  req.auth = Auth::Signed;
  std::string err;
  auto answer = orders::callExchange(ctx.client(row.family), req);
  if (answer) {
    auto json = orders::encodeSnapshot(answer.value(), row.root);
    if (json) return row.successKey + json.value();
    err = json.error();
  } else {
    err = answer.error();
  }
  VLOG(err);
  return row.failurePrefix + err;
}

}  // namespace

std::string GetWallet(Context& ctx, const std::vector<std::string>& splitStr) {
  return snapshot(ctx, kWallet, splitStr);
}
std::string GetSpotAccount(Context& ctx, const std::vector<std::string>& splitStr) {
  return snapshot(ctx, kSpot, splitStr);
}
std::string GetMarginAccount(Context& ctx, const std::vector<std::string>& splitStr) {
  return snapshot(ctx, kMargin, splitStr);
}
std::string GetISOMarginAccount(Context& ctx, const std::vector<std::string>& splitStr) {
  return snapshot(ctx, kIsoMargin, splitStr);
}
std::string GetFutureAccount(Context& ctx, const std::vector<std::string>& splitStr) {
  return snapshot(ctx, kFutures, splitStr);
}
std::string GetDeleveryAccount(Context& ctx, const std::vector<std::string>& splitStr) {
  return snapshot(ctx, kDelivery, splitStr);
}

}  // namespace qex
