// Trading filters: the "FILTER" command.
#pragma once
#include <string>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/market/filter_cache.h"

namespace qex {
// The filter records of the "."-list of tagged symbols in field 1 ("CTP#Filter=" and one
// ";"-record per symbol the exchange lists; unknown tags and symbols are left out). Each
// family's exchange information is fetched once and kept in filters; a family whose fetch
// fails makes the reply "CTP#MSG=Error fetching exchange info and get filter" and the error.
std::string GetFilter(Context& ctx, market::FilterCache& filters,
                      const std::vector<std::string>& splitStr);
}  // namespace qex
