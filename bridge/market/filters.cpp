#include "bridge/market/filters.h"

#include <simdjson.h>

#include <optional>

#include "bridge/exchange/answer_record.h"
#include "bridge/hostlink/log.h"
#include "bridge/hostlink/state.h"
#include "bridge/market/market_text.h"
#include "bridge/market/prices.h"
#include "common/text.h"

namespace qex {
namespace {

enum class Market { Spot, Future, Delevery };

// What a filter record needs of one symbol description; the rest of the exchange
// information is not kept.
struct SymbolFilter {
  std::string symbol;
  std::string baseAsset;
  std::string quoteAsset;
  int64_t contractSize = 0;
  std::string maxQty, minQty, stepSize;
  std::string notionalMax, notionalMin;  // fields 5 and 6 as the market reads them
};

using SymbolCache = std::optional<std::vector<SymbolFilter>>;

SymbolCache SpotSymbols;
SymbolCache FutureSymbols;
SymbolCache DeleverySymbols;

// Members are found as in every record: the exact key, else one differing only in case.
simdjson::simdjson_result<simdjson::dom::element> member(simdjson::dom::element e,
                                                         const char* key) {
  simdjson::dom::object obj;
  if (auto err = e.get_object().get(obj)) return err;
  return exchange::findMember(obj, key);
}

std::string textOf(simdjson::dom::element e, const char* key) {
  std::string_view v;
  if (member(e, key).get_string().get(v)) return {};
  return std::string(v);
}

Result<std::vector<SymbolFilter>> parseExchangeInfo(const std::string& body, Market market) {
  auto decodeError = [](simdjson::error_code e) {
    return fail(std::string("invalid exchange information: ") + simdjson::error_message(e));
  };
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (auto e = parser.parse(body).get(doc)) return decodeError(e);
  simdjson::dom::object top;
  if (auto e = doc.get_object().get(top)) return decodeError(e);
  std::vector<SymbolFilter> out;
  simdjson::dom::element symbolsValue;
  if (member(doc, "symbols").get(symbolsValue)) return out;  // no symbols listed
  if (symbolsValue.is_null()) return out;
  simdjson::dom::array symbols;
  if (auto e = symbolsValue.get_array().get(symbols)) return decodeError(e);
  out.reserve(symbols.size());
  for (simdjson::dom::element s : symbols) {
    if (!s.is_object()) return decodeError(simdjson::INCORRECT_TYPE);
    SymbolFilter f;
    f.symbol = textOf(s, "symbol");
    f.baseAsset = textOf(s, "baseAsset");
    f.quoteAsset = textOf(s, "quoteAsset");
    if (market == Market::Delevery) {
      int64_t size = 0;
      if (!member(s, "contractSize").get_int64().get(size)) f.contractSize = size;
    }
    simdjson::dom::array filters;
    if (!member(s, "filters").get_array().get(filters)) {
      for (simdjson::dom::element filter : filters) {
        std::string_view type;
        if (member(filter, "filterType").get_string().get(type)) continue;
        if (type == "LOT_SIZE") {
          f.maxQty = textOf(filter, "maxQty");
          f.minQty = textOf(filter, "minQty");
          f.stepSize = textOf(filter, "stepSize");
        } else if (type == "NOTIONAL" && market == Market::Spot) {
          f.notionalMax = textOf(filter, "maxNotional");
          f.notionalMin = textOf(filter, "minNotional");
        } else if (type == "MIN_NOTIONAL" && market == Market::Future) {
          f.notionalMax = "0";
          f.notionalMin = textOf(filter, "notional");
        }
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

// The market's cache, filled on first use; an error leaves it unfilled.
Result<const std::vector<SymbolFilter>*> symbolsOf(Market market) {
  SymbolCache* cache = nullptr;
  const std::shared_ptr<exchange::Client>* client = nullptr;
  const char* path = nullptr;
  switch (market) {
    case Market::Spot:
      cache = &SpotSymbols;
      client = &Spotclient;
      path = "/api/v3/exchangeInfo";
      break;
    case Market::Future:
      cache = &FutureSymbols;
      client = &Futureclient;
      path = "/fapi/v1/exchangeInfo";
      break;
    case Market::Delevery:
      cache = &DeleverySymbols;
      client = &Deleveryclient;
      path = "/dapi/v1/exchangeInfo";
      break;
  }
  if (cache->has_value()) return &**cache;
  if (!*client) return fail("exchange client not configured");
  exchange::Request req;
  req.method = "GET";
  req.path = path;
  req.auth = exchange::Auth::None;
  auto body = (*client)->call(req);
  if (!body) return fail(body.error());
  auto parsed = parseExchangeInfo(*body, market);
  if (!parsed) return fail(parsed.error());
  *cache = std::move(*parsed);
  return &**cache;
}

}  // namespace

std::string GetFilter(const std::vector<std::string>& splitStr) {
  VLOG(bracketed(splitStr));
  std::string body;
  if (splitStr.size() < 2) return "CTP#Filter=";
  for (const std::string& token : splitAll(splitStr[1], '.')) {
    auto parts = market::splitSymbolToken(token);
    if (!parts) continue;
    Market m;
    if (parts->tag == "S" || parts->tag == "CM" || parts->tag == "IM") {
      m = Market::Spot;
    } else if (parts->tag == "F") {
      m = Market::Future;
    } else if (parts->tag == "D") {
      m = Market::Delevery;
    } else {
      continue;
    }
    auto symbols = symbolsOf(m);
    if (!symbols) return "CTP#MSG=Error fetching exchange info and get filter" + symbols.error();
    for (const SymbolFilter& f : **symbols) {
      if (f.symbol != parts->symbol) continue;
      body += ';';
      body += token;
      for (const std::string* v :
           {&f.maxQty, &f.minQty, &f.stepSize, &f.notionalMax, &f.notionalMin}) {
        body += ',';
        body += *v;
      }
      body += ',';
      if (m == Market::Delevery && IsCoinMarginedSymbol(parts->symbol)) {
        body += std::to_string(f.contractSize);
      } else {
        body += '0';
      }
      body += ',';
      body += f.baseAsset;
      body += ',';
      body += f.quoteAsset;
      VLOG(body);
    }
  }
  return "CTP#Filter=" + body;
}

void resetFilterCachesForTest() {
  SpotSymbols.reset();
  FutureSymbols.reset();
  DeleverySymbols.reset();
}

}  // namespace qex
