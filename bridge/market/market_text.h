// Text and JSON pieces shared by the market data commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/exchange/answer_record.h"
#include "common/json_text.h"
#include "common/result.h"

namespace qex::market {

// A symbol token "TAG_SYMBOL" split at every "_": three parts give the symbol of the last two
// joined again ("D_BTCUSD_PERP" -> "D", "BTCUSD_PERP"); otherwise the second part; fewer
// than two parts: nothing.
struct SymbolToken {
  std::string tag;
  std::string symbol;
};
std::optional<SymbolToken> splitSymbolToken(std::string_view token);

// Appends s as a JSON string (quotes, backslashes and control characters escaped).
using ::qex::appendJsonString;

// The margin pair list rewritten compactly with exactly the keys id, symbol, base, quote,
// isMarginTrade, isBuyAllowed, isSellAllowed (the record rules of
// bridge/exchange/answer_record.h: missing or null keys get 0, "" or false, a key of the
// wrong kind fails the list).
Result<std::string> rewritePairs(const std::string& body);

// The record the pair list is read along (its root: a list of pairs).
const exchange::Member& pairListRoot();

// The "price" text of a latest-price answer (an object, or a list whose first element
// counts), exactly as written; nothing for an empty list. The member is found as a record
// member is (exact key, else one differing only in case); missing or null reads as "", any
// kind but a text fails.
Result<std::optional<std::string>> firstPrice(std::string body);

}  // namespace qex::market
