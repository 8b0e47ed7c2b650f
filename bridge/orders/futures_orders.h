// Market orders on USD-margined futures and coin-margined delivery. Each operation trades
// one direction; kp false opens a position, true closes the opposite one. They return the
// text the terminal is shown and neither log nor send.
#pragma once

#include <string>
#include <vector>

namespace qex {

std::string FutureKaiduoPingKong(const std::vector<std::string>& splitStr, bool kp);
std::string FutureKaiKongPingDuo(const std::vector<std::string>& splitStr, bool kp);
std::string DeleveryKaiduoPingKong(const std::vector<std::string>& splitStr, bool kp);
std::string DeleveryKaiKongPingDuo(const std::vector<std::string>& splitStr, bool kp);

}  // namespace qex
