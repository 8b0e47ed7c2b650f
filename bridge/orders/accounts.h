// Account snapshots: wallet, spot, cross and isolated margin, futures, delivery.
#pragma once
#include <string>
#include <vector>
namespace qex {
std::string GetWallet(const std::vector<std::string>& splitStr);
std::string GetSpotAccount(const std::vector<std::string>& splitStr);
std::string GetMarginAccount(const std::vector<std::string>& splitStr);
std::string GetISOMarginAccount(const std::vector<std::string>& splitStr);
std::string GetFutureAccount(const std::vector<std::string>& splitStr);
std::string GetDeleveryAccount(const std::vector<std::string>& splitStr);
}  // namespace qex
