// Kline history: the "KLINE" command.
#pragma once
#include <string>
#include <vector>
namespace qex {
// Fields of a "KLINE" command (field 0 the command word); returns the reply text.
std::string GetKline(const std::vector<std::string>& splitStr);
}  // namespace qex
