// Account snapshots: wallet, spot, cross and isolated margin, futures, delivery.
#pragma once
#include <string>
#include <vector>

#include "bridge/core/context.h"

namespace qex {
std::string GetWallet(Context& ctx, const std::vector<std::string>& splitStr);
std::string GetSpotAccount(Context& ctx, const std::vector<std::string>& splitStr);
std::string GetMarginAccount(Context& ctx, const std::vector<std::string>& splitStr);
std::string GetISOMarginAccount(Context& ctx, const std::vector<std::string>& splitStr);
std::string GetFutureAccount(Context& ctx, const std::vector<std::string>& splitStr);
std::string GetDeleveryAccount(Context& ctx, const std::vector<std::string>& splitStr);
}  // namespace qex
