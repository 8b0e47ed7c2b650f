// Trading filters: the "FILTER" command.
#pragma once
#include <string>
#include <vector>

#include "bridge/core/context.h"

namespace qex {
// Each family's exchange information is fetched once and kept in the context.
std::string GetFilter(Context& ctx, const std::vector<std::string>& splitStr);
}  // namespace qex
