#include "bridge/market/prices.h"

#include <simdjson.h>

#include <charconv>
#include <optional>

#include "bridge/hostlink/state.h"
#include "bridge/market/market_text.h"
#include "common/text.h"

namespace qex {
namespace market {

Result<std::string> rewritePairs(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto e = parser.parse(body).get(doc)) {
    return fail(std::string("invalid pair list: ") + simdjson::error_message(e));
  }
  simdjson::dom::array pairs;
  if (auto e = doc.get_array().get(pairs)) {
    return fail(std::string("invalid pair list: ") + simdjson::error_message(e));
  }
  auto text = [](simdjson::dom::object& o, const char* key) {
    std::string_view v;
    return o[key].get_string().get(v) ? std::string_view() : v;
  };
  auto flag = [](simdjson::dom::object& o, const char* key) {
    bool v = false;
    return o[key].get_bool().get(v) ? false : v;
  };
  std::string out = "[";
  bool first = true;
  for (simdjson::dom::element element : pairs) {
    simdjson::dom::object o;
    if (auto e = element.get_object().get(o)) {
      return fail(std::string("invalid pair list: ") + simdjson::error_message(e));
    }
    int64_t id = 0;
    if (o["id"].get_int64().get(id)) id = 0;
    if (!first) out += ',';
    first = false;
    out += "{\"id\":";
    out += std::to_string(id);
    out += ",\"symbol\":";
    appendJsonString(out, text(o, "symbol"));
    out += ",\"base\":";
    appendJsonString(out, text(o, "base"));
    out += ",\"quote\":";
    appendJsonString(out, text(o, "quote"));
    out += ",\"isMarginTrade\":";
    out += flag(o, "isMarginTrade") ? "true" : "false";
    out += ",\"isBuyAllowed\":";
    out += flag(o, "isBuyAllowed") ? "true" : "false";
    out += ",\"isSellAllowed\":";
    out += flag(o, "isSellAllowed") ? "true" : "false";
    out += '}';
  }
  out += ']';
  return out;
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

std::string_view trimRight(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t' ||
          s.back() == ',' || s.back() == ']' || s.back() == '}')) {
    s.remove_suffix(1);
  }
  return s;
}

// The "price" of an object, as written: a JSON text's contents, or a bare number's digits.
simdjson::error_code priceText(simdjson::ondemand::object obj, std::string& out) {
  simdjson::ondemand::value v;
  auto e = obj.find_field_unordered("price").get(v);
  if (e == simdjson::NO_SUCH_FIELD) {
    out.clear();
    return simdjson::SUCCESS;
  }
  if (e) return e;
  simdjson::ondemand::json_type type;
  if (auto te = v.type().get(type)) return te;
  if (type == simdjson::ondemand::json_type::string) {
    std::string_view s;
    if (auto se = v.get_string().get(s)) return se;
    out.assign(s);
  } else {
    out.assign(trimRight(v.raw_json_token()));
  }
  return simdjson::SUCCESS;
}

}  // namespace

Result<std::optional<std::string>> firstPrice(std::string body) {
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  auto decodeError = [](simdjson::error_code e) {
    return fail(std::string("invalid price answer: ") + simdjson::error_message(e));
  };
  if (auto e = parser.iterate(body.data(), body.size(), body.capacity()).get(doc)) {
    return decodeError(e);
  }
  simdjson::ondemand::json_type type;
  if (auto e = doc.type().get(type)) return decodeError(e);
  std::string price;
  if (type == simdjson::ondemand::json_type::object) {
    simdjson::ondemand::object obj;
    if (auto e = doc.get_object().get(obj)) return decodeError(e);
    if (auto e = priceText(obj, price)) return decodeError(e);
    return std::optional<std::string>(std::move(price));
  }
  simdjson::ondemand::array list;
  if (auto e = doc.get_array().get(list)) return decodeError(e);
  for (auto element : list) {
    simdjson::ondemand::object obj;
    if (auto e = element.get_object().get(obj)) return decodeError(e);
    if (auto e = priceText(obj, price)) return decodeError(e);
    return std::optional<std::string>(std::move(price));
  }
  return std::optional<std::string>();
}

}  // namespace market

std::string GetAllpairs(const std::vector<std::string>&) {
  if (!Spotclient)
    return "CTP#MSG=error in get pairs" + std::string("exchange client not configured");
  exchange::Request req;
  req.method = "GET";
  req.path = "/sapi/v1/margin/allPairs";
  req.auth = exchange::Auth::Key;
  auto body = Spotclient->call(req);
  if (!body) return "CTP#MSG=error in get pairs" + body.error();
  auto json = market::rewritePairs(*body);
  if (!json) return "CTP#MSG=error in get pairs" + json.error();
  return "CTP#Pairs=" + *json;
}

std::string GetTickerPrice(const std::vector<std::string>& splitStr) {
  if (splitStr.size() < 2) return "CTPPRICE=";
  std::string records;
  for (const std::string& token : splitAll(splitStr[1], '.')) {
    auto parts = market::splitSymbolToken(token);
    if (!parts) continue;
    const std::shared_ptr<exchange::Client>* client = nullptr;
    const char* path = nullptr;
    if (parts->tag == "S" || parts->tag == "IM" || parts->tag == "CM") {
      client = &Spotclient;
      path = "/api/v3/ticker/price";
    } else if (parts->tag == "F") {
      client = &Futureclient;
      path = "/fapi/v2/ticker/price";
    } else if (parts->tag == "D") {
      client = &Deleveryclient;
      path = "/dapi/v1/ticker/price";
    } else {
      continue;
    }
    if (!*client) return "CTP#MSG=error in get ticker priceexchange client not configured";
    exchange::Request req;
    req.method = "GET";
    req.path = path;
    req.params = {{"symbol", parts->symbol}};
    req.auth = exchange::Auth::None;
    auto body = (*client)->call(req);
    if (!body) return "CTP#MSG=error in get ticker price" + body.error();
    auto price = market::firstPrice(std::move(*body));
    if (!price) return "CTP#MSG=error in get ticker price" + price.error();
    if (!price->has_value()) continue;  // the market answered with no entry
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
