#include "bridge/orders/accounts.h"

#include <memory>

#include "bridge/hostlink/log.h"
#include "bridge/hostlink/state.h"
#include "bridge/orders/exchange_call.h"
#include "bridge/orders/snapshot_schema.h"

namespace qex {
namespace {

using exchange::Auth;
using exchange::Params;
using exchange::Request;

std::string snapshot(const std::shared_ptr<exchange::Client>& client, const char* path,
                     Params params, const orders::Member& root, const char* successKey,
                     const char* failurePrefix) {
  Request req;
  req.method = "GET";
  req.path = path;
  req.params = std::move(params);
  req.auth = Auth::Signed;
  std::string err;
  auto answer = orders::callExchange(client, req);
  if (answer) {
    auto json = orders::encodeSnapshot(answer.value(), root);
    if (json) return successKey + json.value();
    err = json.error();
  } else {
    err = answer.error();
  }
  VLOG(err);
  return failurePrefix + err;
}

}  // namespace

std::string GetWallet(const std::vector<std::string>& splitStr) {
  // The quote asset goes to the exchange as it stands, empty included.
  std::string quoteAsset = splitStr.size() > 1 ? splitStr[1] : std::string();
  return snapshot(Spotclient, "/sapi/v1/asset/wallet/balance", {{"quoteAsset", quoteAsset}},
                  orders::kWalletRoot, "CTP#Wallet=", "CTP#MSG=error in getwallet");
}

std::string GetSpotAccount(const std::vector<std::string>&) {
  return snapshot(Spotclient, "/api/v3/account", {}, orders::kSpotAccountRoot,
                  "CTP#SpotACCOUNT=", "CTP#MSG=error in getspotaccount");
}

std::string GetMarginAccount(const std::vector<std::string>&) {
  return snapshot(Spotclient, "/sapi/v1/margin/account", {}, orders::kMarginAccountRoot,
                  "CTP#MarginACCOUNT=", "CTP#MSG=error in getmarginaccount");
}

std::string GetISOMarginAccount(const std::vector<std::string>&) {
  return snapshot(Spotclient, "/sapi/v1/margin/isolated/account", {}, orders::kIsoMarginAccountRoot,
                  "CTP#IsoMarginACCOUNT=", "CTP#MSG=error in getisomarginaccount");
}

std::string GetFutureAccount(const std::vector<std::string>&) {
  return snapshot(Futureclient, "/fapi/v2/account", {}, orders::kFutureAccountRoot,
                  "CTP#FutureAccount=", "CTP#MSG=error in getfutureaccount");
}

std::string GetDeleveryAccount(const std::vector<std::string>&) {
  return snapshot(Deleveryclient, "/dapi/v1/account", {}, orders::kDeleveryAccountRoot,
                  "CTP#DeleveryAccount=", "CTP#MSG=error in getdelevery account");
}

}  // namespace qex
