// Market orders on spot and on cross or isolated margin, one per order line. Each returns
// the text the terminal is shown: the order number on success, the exchange error text on
// failure. They neither log nor send.
#pragma once

#include <string>
#include <vector>

#include "bridge/core/context.h"

namespace qex {

std::string SpotKaiDuo(Context& ctx, const std::vector<std::string>& splitStr);
std::string SpotPingDuo(Context& ctx, const std::vector<std::string>& splitStr);

// iso: isolated margin when true, cross margin when false.
std::string CrossMarginKaiDuo(Context& ctx, const std::vector<std::string>& splitStr, bool iso);
std::string CrossMarginKaiKong(Context& ctx, const std::vector<std::string>& splitStr, bool iso);
std::string CrossMarginPingDuo(Context& ctx, const std::vector<std::string>& splitStr, bool iso);
std::string CrossMarginPingKong(Context& ctx, const std::vector<std::string>& splitStr, bool iso);

}  // namespace qex
