#include "bridge/market/filters.h"

#include <simdjson.h>

#include <optional>

#include "bridge/core/context.h"
#include "bridge/core/log.h"
#include "bridge/exchange/answer_record.h"
#include "bridge/market/market_text.h"
#include "bridge/market/prices.h"
#include "common/record_fields.h"
#include "common/text.h"

namespace qex {
namespace {

using market::FilterCache;
using market::SymbolFilter;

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

// Why the symbol cannot stand in a filter record (its names hold a separator, or a limit is
// neither empty nor a decimal number); empty when it can.
std::string recordFault(const SymbolFilter& f) {
  for (const auto& [name, value] : {std::pair{"symbol", &f.symbol},
                                    {"baseAsset", &f.baseAsset},
                                    {"quoteAsset", &f.quoteAsset}}) {
    if (!isRecordName(*value)) return std::string(name) + " holds \",\", \";\" or NUL";
  }
  for (const auto& [name, value] : {std::pair{"maxQty", &f.maxQty},
                                    {"minQty", &f.minQty},
                                    {"stepSize", &f.stepSize},
                                    {"maxNotional", &f.notionalMax},
                                    {"minNotional", &f.notionalMin}}) {
    if (!value->empty() && !isRecordNumber(*value)) {
      return std::string(name) + " is not a decimal number: " + visibleText(*value);
    }
  }
  return {};
}

Result<std::vector<SymbolFilter>> parseExchangeInfo(const std::string& body, Family market) {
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
    if (market == Family::Delivery) {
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
        } else if (type == "NOTIONAL" && market == Family::Spot) {
          f.notionalMax = textOf(filter, "maxNotional");
          f.notionalMin = textOf(filter, "minNotional");
        } else if (type == "MIN_NOTIONAL" && market == Family::Futures) {
          f.notionalMax = "0";
          f.notionalMin = textOf(filter, "notional");
        }
      }
    }
    // One bad symbol is left out; the others still fill the cache.
    if (const std::string fault = recordFault(f); !fault.empty()) {
      VLOG("exchange information: symbol", visibleText(f.symbol), "left out:", fault);
      continue;
    }
    out.push_back(std::move(f));
  }
  return out;
}

// The family's cache, filled on first use; an error leaves it unfilled.
Result<const std::vector<SymbolFilter>*> symbolsOf(Context& ctx, FilterCache& filters,
                                                   Family market) {
  auto& cache = filters.symbols[static_cast<size_t>(market)];
  if (cache.has_value()) return &*cache;
  const FamilyRow& row = familyRow(market);
  const auto& client = ctx.client(market);
  if (!client) return fail("exchange client not configured");
  exchange::Request req;
  req.method = "GET";
  req.path = std::string(row.exchangeInfoPath);
  req.auth = exchange::Auth::None;
  auto body = client->call(req);
  if (!body) return fail(body.error());
  auto parsed = parseExchangeInfo(*body, market);
  if (!parsed) return fail(parsed.error());
  cache = std::move(*parsed);
  return &*cache;
}

}  // namespace

std::string GetFilter(Context& ctx, market::FilterCache& filters,
                      const std::vector<std::string>& splitStr) {
  VLOG(bracketed(splitStr));
  std::string body;
  if (splitStr.size() < 2) return "CTP#Filter=";
  for (const std::string& token : splitAll(splitStr[1], '.')) {
    auto parts = market::splitSymbolToken(token);
    if (!parts) continue;
    const std::optional<Family> m = familyOfTag(parts->tag);
    if (!m) continue;
    auto symbols = symbolsOf(ctx, filters, *m);
    if (!symbols) return "CTP#MSG=Error fetching exchange info and get filter" + symbols.error();
    for (const SymbolFilter& f : **symbols) {
      if (f.symbol != parts->symbol) continue;
      const size_t recordStart = body.size();
      body += ';';
      body += token;
      for (const std::string* v :
           {&f.maxQty, &f.minQty, &f.stepSize, &f.notionalMax, &f.notionalMin}) {
        body += ',';
        body += *v;
      }
      body += ',';
      if (*m == Family::Delivery && IsCoinMarginedSymbol(parts->symbol)) {
        body += std::to_string(f.contractSize);
      } else {
        body += '0';
      }
      body += ',';
      body += f.baseAsset;
      body += ',';
      body += f.quoteAsset;
      // Each record is logged once: the whole body after every record would grow the log
      // with the square of the command.
      VLOG(std::string_view(body).substr(recordStart));
    }
  }
  return "CTP#Filter=" + body;
}

}  // namespace qex
