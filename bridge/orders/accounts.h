// Account snapshots: wallet, spot, cross and isolated margin, futures, delivery. Each is one
// signed GET through its family's client; the answer is rewritten as the terminal's record
// JSON after the snapshot's key ("CTP#SpotACCOUNT=", ...). A failed call or an answer that
// does not decode returns the snapshot's "CTP#MSG=error in ..." text and the error, logged.
#pragma once
#include <string>
#include <vector>

#include "bridge/core/context.h"

namespace qex {
// The wallet's balances, in the quote asset of field 1 (sent as it stands, empty included).
std::string GetWallet(Context& ctx, const std::vector<std::string>& splitStr);
// The spot, cross margin, isolated margin, futures and delivery accounts; no fields read.
std::string GetSpotAccount(Context& ctx, const std::vector<std::string>& splitStr);
std::string GetMarginAccount(Context& ctx, const std::vector<std::string>& splitStr);
std::string GetISOMarginAccount(Context& ctx, const std::vector<std::string>& splitStr);
std::string GetFutureAccount(Context& ctx, const std::vector<std::string>& splitStr);
std::string GetDeleveryAccount(Context& ctx, const std::vector<std::string>& splitStr);
}  // namespace qex
