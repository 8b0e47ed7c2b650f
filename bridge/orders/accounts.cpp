#include "bridge/orders/accounts.h"
namespace qex {
std::string GetWallet(const std::vector<std::string>&) { return {}; }
std::string GetSpotAccount(const std::vector<std::string>&) { return {}; }
std::string GetMarginAccount(const std::vector<std::string>&) { return {}; }
std::string GetISOMarginAccount(const std::vector<std::string>&) { return {}; }
std::string GetFutureAccount(const std::vector<std::string>&) { return {}; }
std::string GetDeleveryAccount(const std::vector<std::string>&) { return {}; }
}  // namespace qex
