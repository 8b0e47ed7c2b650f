// Kline history: the "KLINE" command.
#pragma once
#include <string>
#include <vector>

#include "bridge/core/context.h"

namespace qex {
// Fields of a "KLINE" command (field 0 the command word); returns the reply text.
std::string GetKline(Context& ctx, const std::vector<std::string>& splitStr);
}  // namespace qex
