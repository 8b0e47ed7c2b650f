#include "bridge/market/prices.h"

#include <simdjson.h>

#include <optional>

#include "bridge/core/log.h"
#include "bridge/exchange/answer_record.h"
#include "bridge/market/market_text.h"
#include "common/record_fields.h"
#include "common/text.h"

namespace qex {
namespace market {

namespace {

using exchange::Kind;
using exchange::Member;

constexpr Member kMarginPairMembers[] = {
    {"id", Kind::Int64},           {"symbol", Kind::Text},        {"base", Kind::Text},
    {"quote", Kind::Text},         {"isMarginTrade", Kind::Flag}, {"isBuyAllowed", Kind::Flag},
    {"isSellAllowed", Kind::Flag},
};
constexpr exchange::Schema kMarginPair{kMarginPairMembers};
constexpr Member kPairListRoot{"", Kind::ObjectArray, &kMarginPair};

}  // namespace

const exchange::Member& pairListRoot() {
  return kPairListRoot;
}

Result<std::string> rewritePairs(const std::string& body) {
  auto json = exchange::encodeRecord(body, kPairListRoot);
  if (!json) return fail("invalid pair list: " + json.error());
  return json;
}

std::optional<SymbolToken> splitSymbolToken(std::string_view token) {
  std::vector<std::string> parts = splitAll(token, '_');
  if (parts.size() < 2) return std::nullopt;
  SymbolToken t;
  t.tag = parts[0];
  t.symbol = parts.size() == 3 ? parts[1] + "_" + parts[2] : parts[1];
  return t;
}

namespace {

// The "price" member of one price record: a text; missing or null reads as empty.
simdjson::error_code priceText(simdjson::dom::element record, std::string& out) {
  out.clear();
  simdjson::dom::object obj;
  if (record.is_null()) return simdjson::SUCCESS;
  if (auto e = record.get_object().get(obj)) return e;
  simdjson::dom::element v;
  if (exchange::findMember(obj, "price").get(v) != simdjson::SUCCESS || v.is_null()) {
    return simdjson::SUCCESS;
  }
  std::string_view text;
  if (auto e = v.get_string().get(text)) return e;
  out.assign(text);
  return simdjson::SUCCESS;
}

}  // namespace

Result<std::optional<std::string>> firstPrice(std::string body) {
  auto decodeError = [](simdjson::error_code e) {
    return fail(std::string("invalid price answer: ") + simdjson::error_message(e));
  };
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto e = parser.parse(body).get(doc)) return decodeError(e);
  std::string price;
  if (doc.is_object()) {
    if (auto e = priceText(doc, price)) return decodeError(e);
    return std::optional<std::string>(std::move(price));
  }
  simdjson::dom::array list;
  if (auto e = doc.get_array().get(list)) return decodeError(e);
  for (simdjson::dom::element first : list) {
    if (auto e = priceText(first, price)) return decodeError(e);
    return std::optional<std::string>(std::move(price));
  }
  return std::optional<std::string>();
}

}  // namespace market

std::string GetAllpairs(Context& ctx, const std::vector<std::string>&) {
  if (!ctx.Spotclient)
    return "CTP#MSG=error in get pairs" + std::string("exchange client not configured");
  exchange::Request req;
  req.method = "GET";
  req.path = std::string(exchange::kMarginPairs.path);
  req.auth = exchange::Auth::Key;
  auto body = ctx.Spotclient->call(req);
  if (!body) return "CTP#MSG=error in get pairs" + body.error();
  auto json = market::rewritePairs(*body);
  if (!json) return "CTP#MSG=error in get pairs" + json.error();
  return "CTP#Pairs=" + *json;
}

std::string GetTickerPrice(Context& ctx, const std::vector<std::string>& splitStr) {
  if (splitStr.size() < 2) return "CTPPRICE=";
  std::string records;
  for (const std::string& token : splitAll(splitStr[1], '.')) {
    auto parts = market::splitSymbolToken(token);
    if (!parts) continue;
    const std::optional<Family> family = familyOfTag(parts->tag);
    if (!family) continue;
    const auto& client = ctx.client(*family);
    if (!client) return "CTP#MSG=error in get ticker priceexchange client not configured";
    exchange::Request req;
    req.method = "GET";
    req.path = std::string(familyRow(*family).tickerPricePath);
    req.params = {{"symbol", parts->symbol}};
    req.auth = exchange::Auth::None;
    auto body = client->call(req);
    if (!body) return "CTP#MSG=error in get ticker price" + body.error();
    auto price = market::firstPrice(std::move(*body));
    if (!price) return "CTP#MSG=error in get ticker price" + price.error();
    if (!price->has_value()) continue;  // the market answered with no entry
    // A missing price reads as empty; any other text must be a number, or it would add
    // records of its own to the reply.
    if (!(*price)->empty() && !isRecordNumber(**price)) {
      VLOG("price of", token, "left out: not a decimal number:", visibleText(**price));
      continue;
    }
    records += ';';
    records += token;
    records += ',';
    records += **price;
  }
  return "CTPPRICE=" + records;
}

namespace {

bool allCapitals(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

bool IsCoinMarginedSymbol(std::string_view symbol) {
  std::string up(symbol);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string_view s = up;
  // Each pattern is letters, "USD", then a fixed tail, so the tail fixes where letters end.
  if (endsWith(s, "USD_PERP") && allCapitals(s.substr(0, s.size() - 8))) return true;
  for (size_t digits : {6u, 5u}) {
    const size_t tail = 4 + digits;  // "USD_" + digits
    if (s.size() > tail && s.substr(s.size() - tail, 4) == "USD_" &&
        allDigits(s.substr(s.size() - digits)) && allCapitals(s.substr(0, s.size() - tail))) {
      return true;
    }
  }
  return endsWith(s, "USD") && allCapitals(s.substr(0, s.size() - 3));
}

}  // namespace qex
