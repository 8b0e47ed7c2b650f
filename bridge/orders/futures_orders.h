// Market orders on USD-margined futures and coin-margined delivery. Each operation trades
// one direction; kp false opens a position, true closes the opposite one. They return the
// text the terminal is shown and neither log nor send.
#pragma once

#include <string>
#include <vector>

#include "bridge/core/context.h"

namespace qex {

std::string FutureKaiduoPingKong(Context& ctx, const std::vector<std::string>& splitStr, bool kp);
std::string FutureKaiKongPingDuo(Context& ctx, const std::vector<std::string>& splitStr, bool kp);
std::string DeleveryKaiduoPingKong(Context& ctx, const std::vector<std::string>& splitStr, bool kp);
std::string DeleveryKaiKongPingDuo(Context& ctx, const std::vector<std::string>& splitStr, bool kp);

}  // namespace qex
