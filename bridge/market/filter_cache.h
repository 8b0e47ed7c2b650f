// The market module's own state: each family's trading rules, fetched by the first "FILTER"
// that needs them and kept for the life of the process. Start-up makes one; a test makes its
// own. Only the scheduler's thread (the query commands) touches it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/core/markets.h"

namespace qex::market {

// What a filter record needs of one symbol's trading rules; the rest of the exchange
// information is not kept.
struct SymbolFilter {
  std::string symbol;
  std::string baseAsset;
  std::string quoteAsset;
  int64_t contractSize = 0;
  std::string maxQty, minQty, stepSize;
  std::string notionalMax, notionalMin;  // fields 5 and 6 as the market reads them
};

struct FilterCache {
  std::array<std::optional<std::vector<SymbolFilter>>, kFamilyCount> symbols;

  // Forgets every family's rules: the next "FILTER" fetches them again.
  void clear() {
    for (auto& family : symbols) family.reset();
  }
};

}  // namespace qex::market
