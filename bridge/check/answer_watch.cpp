#include "bridge/check/answer_watch.h"

#include <simdjson.h>

#include <functional>
#include <optional>

#include "bridge/check/dry_orders.h"
#include "bridge/core/markets.h"
#include "bridge/exchange/answer_record.h"
#include "bridge/market/market_text.h"
#include "bridge/orders/snapshot_schema.h"

namespace qex::check {
namespace {

using exchange::Kind;
using exchange::Member;
using exchange::Schema;
using simdjson::dom::element;
using simdjson::dom::element_type;

constexpr size_t kMostProblems = 4;

struct Problems {
  std::vector<std::string> list;
  bool full() const { return list.size() >= kMostProblems; }
  void add(std::string text) {
    if (!full()) list.push_back(std::move(text));
  }
};

std::string kindOf(element v) {
  switch (v.type()) {
    case element_type::STRING:
      return "a text";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "a number";
    case element_type::BOOL:
      return "a flag";
    case element_type::NULL_VALUE:
      return "null";
    case element_type::ARRAY:
      return "a list";
    case element_type::OBJECT:
      return "an object";
  }
  return "something else";
}

const char* readsAs(Kind kind) {
  switch (kind) {
    case Kind::Text:
      return "a text";
    case Kind::Int64:
    case Kind::UInt64:
      return "an integer";
    case Kind::Flag:
      return "a flag";
    case Kind::Object:
      return "an object";
    case Kind::ObjectArray:
      return "a list of objects";
    case Kind::TextArray:
      return "a list of texts";
  }
  return "?";
}

std::string placeOf(const std::string& parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return parent + "." + std::string(key);
}

bool hasKind(Kind kind, element v) {
  switch (kind) {
    case Kind::Text:
      return v.is_string();
    case Kind::Int64:
      return v.is_int64();
    case Kind::UInt64:
      return v.is_uint64() || v.is_int64();
    case Kind::Flag:
      return v.is_bool();
    case Kind::Object:
      return v.is_object();
    case Kind::ObjectArray:
    case Kind::TextArray:
      return v.is_array();
  }
  return false;
}

// Walks v along m: a member that is missing, or of another kind, is a problem (a null is the
// empty value the readers write, and no problem).
void walk(const Member& m, element v, const std::string& place, Problems& out) {
  if (out.full() || v.is_null()) return;
  if (!hasKind(m.kind, v)) {
    out.add((place.empty() ? "the answer" : place) + " is " + kindOf(v) + ", vexil reads " +
            readsAs(m.kind));
    return;
  }
  const auto walkRecord = [&](element object, const std::string& at) {
    if (m.record == nullptr) return;
    simdjson::dom::object obj;
    if (object.get_object().get(obj) != simdjson::SUCCESS) {
      out.add(at + " is " + kindOf(object) + ", vexil reads an object");
      return;
    }
    for (const Member& member : m.record->members) {
      element child;
      if (exchange::findMember(obj, member.key).get(child) != simdjson::SUCCESS) {
        if (!member.mayBeAbsent) out.add(placeOf(at, member.key) + " is missing");
        continue;
      }
      walk(member, child, placeOf(at, member.key), out);
    }
  };
  if (m.kind == Kind::Object) walkRecord(v, place);
  if (m.kind == Kind::ObjectArray || m.kind == Kind::TextArray) {
    size_t i = 0;
    simdjson::dom::array items;
    if (v.get_array().get(items) != simdjson::SUCCESS) return;  // its kind was checked above
    for (element item : items) {
      const std::string at = place + "[" + std::to_string(i++) + "]";
      if (m.kind == Kind::ObjectArray) {
        walkRecord(item, at);
      } else if (!item.is_string()) {
        out.add(at + " is " + kindOf(item) + ", vexil reads a text");
      }
      if (out.full()) return;
    }
  }
}

// Klines: a list of lists, each with the open time, five prices and volumes (texts or
// numbers) and the close time.
void klines(element root, Problems& out) {
  simdjson::dom::array list;
  if (root.get_array().get(list) != simdjson::SUCCESS) {
    out.add("the answer is " + kindOf(root) + ", vexil reads a list of klines");
    return;
  }
  size_t i = 0;
  for (element k : list) {
    const std::string at = "[" + std::to_string(i++) + "]";
    simdjson::dom::array fields;
    if (k.get_array().get(fields) != simdjson::SUCCESS || fields.size() < 7) {
      out.add(at + " is not a kline of at least 7 values");
    } else {
      for (size_t f = 0; f < 7 && !out.full(); ++f) {
        element v;
        if (fields.at(f).get(v) != simdjson::SUCCESS) break;  // within the size checked above
        const bool time = f == 0 || f == 6;
        if (time ? !v.is_int64() : !(v.is_string() || v.is_number())) {
          out.add(at + "[" + std::to_string(f) + "] is " + kindOf(v) + ", vexil reads " +
                  (time ? "an integer time" : "a decimal text"));
        }
      }
    }
    if (out.full()) return;
  }
}

constexpr Member kPriceMembers[] = {{"price", Kind::Text}};
constexpr Schema kPrice{kPriceMembers};
constexpr Member kPriceObject{"", Kind::Object, &kPrice};
constexpr Member kPriceList{"", Kind::ObjectArray, &kPrice};

// Latest prices: one object, or a list of them (COIN-M).
void prices(element root, Problems& out) {
  walk(root.is_array() ? kPriceList : kPriceObject, root, "", out);
}

// The trading rules the FILTER command reads (bridge/market/filters.cpp).
constexpr Member kFilterMembers[] = {{"filterType", Kind::Text}};
constexpr Schema kFilter{kFilterMembers};
constexpr Member kSymbolMembers[] = {{"symbol", Kind::Text},
                                     {"baseAsset", Kind::Text},
                                     {"quoteAsset", Kind::Text},
                                     {"filters", Kind::ObjectArray, &kFilter}};
constexpr Schema kSymbol{kSymbolMembers};
constexpr Member kInfoMembers[] = {{"symbols", Kind::ObjectArray, &kSymbol}};
constexpr Schema kInfo{kInfoMembers};
constexpr Member kInfoRoot{"", Kind::Object, &kInfo};
constexpr Member kContractMembers[] = {{"contractSize", Kind::Int64}};
constexpr Schema kContract{kContractMembers};
constexpr Member kContractSymbols{"", Kind::Object, &kContract};

// The members each filter type must hold, by the family whose reader takes them.
struct FilterFields {
  Family family;
  std::string_view type;
  std::string_view fields[3];
};
constexpr FilterFields kFilterFields[] = {
    {Family::Spot, "LOT_SIZE", {"minQty", "maxQty", "stepSize"}},
    {Family::Futures, "LOT_SIZE", {"minQty", "maxQty", "stepSize"}},
    {Family::Delivery, "LOT_SIZE", {"minQty", "maxQty", "stepSize"}},
    {Family::Spot, "NOTIONAL", {"minNotional", "maxNotional"}},
    {Family::Futures, "MIN_NOTIONAL", {"notional"}},
};

void exchangeInfo(Family family, element root, Problems& out) {
  walk(kInfoRoot, root, "", out);
  simdjson::dom::array symbols;
  if (out.full() || root["symbols"].get_array().get(symbols) != simdjson::SUCCESS) return;
  size_t i = 0;
  for (element symbol : symbols) {
    const std::string at = "symbols[" + std::to_string(i++) + "]";
    if (family == Family::Delivery) walk(kContractSymbols, symbol, at, out);
    simdjson::dom::array filters;
    if (symbol["filters"].get_array().get(filters) != simdjson::SUCCESS) continue;
    size_t f = 0;
    for (element filter : filters) {
      std::string_view type;
      const std::string place = at + ".filters[" + std::to_string(f++) + "]";
      if (filter["filterType"].get_string().get(type) != simdjson::SUCCESS) continue;
      for (const FilterFields& ff : kFilterFields) {
        if (ff.family != family || ff.type != type) continue;
        for (std::string_view field : ff.fields) {
          if (field.empty()) continue;
          element v;
          if (filter[field].get(v) != simdjson::SUCCESS) {
            out.add(place + "." + std::string(field) + " is missing");
          } else if (!v.is_string()) {
            out.add(place + "." + std::string(field) + " is " + kindOf(v) + ", vexil reads a text");
          }
        }
      }
    }
    if (out.full()) return;
  }
}

// What the key rows read (bridge/check/key_checks.cpp).
constexpr Member kKeyPermissionMembers[] = {{"enableSpotAndMarginTrading", Kind::Flag},
                                            {"enableFutures", Kind::Flag},
                                            {"permitsUniversalTransfer", Kind::Flag},
                                            {"enableWithdrawals", Kind::Flag}};
constexpr Schema kKeyPermissions{kKeyPermissionMembers};
constexpr Member kKeyPermissionsRoot{"", Kind::Object, &kKeyPermissions};
constexpr Member kModeMembers[] = {{"dualSidePosition", Kind::Flag}};
constexpr Schema kMode{kModeMembers};
constexpr Member kModeRoot{"", Kind::Object, &kMode};
// The dust look-up's list of what could be converted (its values are balances: only that the
// list is there is read).
constexpr Schema kNothing{};
constexpr Member kDustMembers[] = {{"details", Kind::ObjectArray, &kNothing}};
constexpr Schema kDust{kDustMembers};
constexpr Member kDustRoot{"", Kind::Object, &kDust};
// A dry order: {} or the documented fields, an object either way.
constexpr Member kDryRoot{"", Kind::Object, &kNothing};

struct Watched {
  std::string method;
  std::string path;
  std::function<void(element, Problems&)> check;
};

std::function<void(element, Problems&)> along(const Member& root) {
  return [&root](element v, Problems& out) { walk(root, v, "", out); };
}

const std::vector<Watched>& watched() {
  static const std::vector<Watched> table = [] {
    std::vector<Watched> t;
    for (const FamilyRow& f : familyTable()) {
      t.push_back({"GET", std::string(f.klinesPath), klines});
      t.push_back({"GET", std::string(f.tickerPricePath), prices});
      const Family family = f.family;
      t.push_back({"GET", std::string(f.exchangeInfoPath),
                   [family](element v, Problems& out) { exchangeInfo(family, v, out); }});
    }
    t.push_back(
        {"GET", std::string(familyRow(Family::Spot).accountPath), along(orders::kSpotAccountRoot)});
    t.push_back({"GET", std::string(familyRow(Family::Futures).accountPath),
                 along(orders::kFutureAccountRoot)});
    t.push_back({"GET", std::string(familyRow(Family::Delivery).accountPath),
                 along(orders::kDeleveryAccountRoot)});
    t.push_back({"GET", std::string(marginRow(MarginKind::Cross).accountPath),
                 along(orders::kMarginAccountRoot)});
    t.push_back({"GET", std::string(marginRow(MarginKind::Isolated).accountPath),
                 along(orders::kIsoMarginAccountRoot)});
    t.push_back({"GET", "/sapi/v1/asset/wallet/balance", along(orders::kWalletRoot)});
    t.push_back({"GET", "/sapi/v1/margin/allPairs", along(market::pairListRoot())});
    t.push_back({"GET", "/sapi/v1/account/apiRestrictions", along(kKeyPermissionsRoot)});
    t.push_back({"GET", "/fapi/v1/positionSide/dual", along(kModeRoot)});
    t.push_back({"POST", std::string(kDustLookupPath), along(kDustRoot)});
    t.push_back({"POST", "/api/v3/order/test", along(kDryRoot)});
    t.push_back({"POST", "/fapi/v1/order/test", along(kDryRoot)});
    return t;
  }();
  return table;
}

// A short description of a value's shape: names, never values.
std::string shapeOf(element v) {
  if (v.is_object()) {
    std::string out = "{";
    simdjson::dom::object object;
    if (v.get_object().get(object) != simdjson::SUCCESS) return "{}";
    for (auto field : object) {
      if (out.size() > 1) out += ',';
      out += field.key;
    }
    return out + "}";
  }
  if (v.is_array()) {
    simdjson::dom::array list;
    element first;
    if (v.get_array().get(list) != simdjson::SUCCESS ||
        list.at(0).get(first) != simdjson::SUCCESS) {
      return "[]";
    }
    simdjson::dom::array values;
    std::string inner = first.get_array().get(values) == simdjson::SUCCESS
                            ? std::to_string(values.size()) + " values"
                            : shapeOf(first);
    return "[" + std::to_string(list.size()) + " x " + inner + "]";
  }
  return kindOf(v);
}

}  // namespace

std::vector<std::string> watchAnswer(std::string_view method, std::string_view path,
                                     std::string_view body) {
  for (const Watched& w : watched()) {
    if (w.method != method || w.path != path) continue;
    simdjson::dom::parser parser;
    element root;
    if (auto e = parser.parse(body.data(), body.size()).get(root)) {
      return {std::string("the answer is not JSON: ") + simdjson::error_message(e)};
    }
    Problems problems;
    w.check(root, problems);
    return problems.list;
  }
  return {};
}

std::string fieldNames(std::string_view body) {
  simdjson::dom::parser parser;
  element root;
  if (parser.parse(body.data(), body.size()).get(root) != simdjson::SUCCESS) return "not JSON";
  return shapeOf(root);
}

}  // namespace qex::check
