// REST routing: weight accounting, API-key and signature checks, public market data.
#include <cmath>
#include <string>

#include "sim/exchange/contract_view.h"
#include "sim/exchange/margin_view.h"
#include "sim/exchange/sim.h"
#include "sim/exchange/spot_view.h"
#include "sim/exchange/view_support.h"
#include "sim/exchange/wallet_view.h"

namespace exsim {

HttpResponse errorResponse(int status, int code, std::string_view msg) {
  HttpResponse r;
  r.status = status;
  r.body = "{\"code\":" + std::to_string(code) + ",\"msg\":" + jsonStr(msg) + "}";
  return r;
}

namespace {

enum class Auth { None, Key, Signed };

struct Family {
  const char* name;
  int64_t limit;
};
const Family kSpot{"api", 6000}, kFut{"fapi", 2400}, kDel{"dapi", 2400}, kSapiIp{"sapi-ip", 12000},
    kSapiUid{"sapi-uid", 180000};

// The counter a request's weight adds to, as the exchange counts: USD-M and COIN-M share one
// limit per address since 2026-06-30, and each /sapi endpoint, a method and a path, has a
// limit of its own (a margin order and its look-up count apart).
std::string weightCounterOf(std::string_view family, const std::string& method,
                            const std::string& path) {
  if (family == "fapi" || family == "dapi") return "futures";
  if (family.rfind("sapi", 0) == 0) return method + " " + path;
  return std::string(family);
}

// A margin order that borrows costs more since 2026-05-07: 1500 instead of 6 (UID).
constexpr int kBorrowingMarginOrderWeight = 1500;
bool borrows(const Params& params) {
  const std::string* effect = findParam(params, "sideEffectType");
  return effect != nullptr && (*effect == "MARGIN_BUY" || *effect == "AUTO_BORROW_REPAY");
}

Market marketOf(std::string_view path) {
  if (path.rfind("/fapi/", 0) == 0) return Market::Futures;
  if (path.rfind("/dapi/", 0) == 0) return Market::Delivery;
  return Market::Spot;
}

int klineWeight(Market m, int64_t limit) {
  if (m == Market::Spot) return 2;
  if (limit < 100) return 1;
  if (limit < 500) return 2;
  if (limit <= 1000) return 5;
  return 10;
}

HttpResponse ok(std::string body) {
  HttpResponse r;
  r.body = std::move(body);
  return r;
}

std::string rateLimits(Market m) {
  if (m == Market::Spot)
    return "[{\"rateLimitType\":\"REQUEST_WEIGHT\",\"interval\":\"MINUTE\",\"intervalNum\":1,"
           "\"limit\":6000},{\"rateLimitType\":\"ORDERS\",\"interval\":\"SECOND\","
           "\"intervalNum\":10,\"limit\":100},{\"rateLimitType\":\"ORDERS\",\"interval\":\"DAY\","
           "\"intervalNum\":1,\"limit\":200000},{\"rateLimitType\":\"RAW_REQUESTS\",\"interval\":"
           "\"MINUTE\",\"intervalNum\":5,\"limit\":61000}]";
  return "[{\"rateLimitType\":\"REQUEST_WEIGHT\",\"interval\":\"MINUTE\",\"intervalNum\":1,"
         "\"limit\":2400},{\"rateLimitType\":\"ORDERS\",\"interval\":\"MINUTE\",\"intervalNum\":1,"
         "\"limit\":1200},{\"rateLimitType\":\"ORDERS\",\"interval\":\"SECOND\",\"intervalNum\":10,"
         "\"limit\":300}]";
}

void spotSymbolJson(std::string& o, const SymbolInfo& s) {
  int td = decimalsOf(dec(s.tick, 8)), qd = decimalsOf(dec(s.stepQty, 8));
  (void)td;
  (void)qd;
  o += "{\"symbol\":" + jsonStr(s.symbol) +
       ",\"status\":\"TRADING\",\"baseAsset\":" + jsonStr(s.base) +
       ",\"baseAssetPrecision\":8,\"quoteAsset\":" + jsonStr(s.quote) +
       ",\"quotePrecision\":8,\"quoteAssetPrecision\":8,\"baseCommissionPrecision\":8,"
       "\"quoteCommissionPrecision\":8,\"orderTypes\":[\"LIMIT\",\"LIMIT_MAKER\",\"MARKET\","
       "\"STOP_LOSS\",\"STOP_LOSS_LIMIT\",\"TAKE_PROFIT\",\"TAKE_PROFIT_LIMIT\"],"
       "\"icebergAllowed\":true,\"ocoAllowed\":true,\"otoAllowed\":true,"
       "\"quoteOrderQtyMarketAllowed\":true,\"allowTrailingStop\":true,"
       "\"cancelReplaceAllowed\":true,\"amendAllowed\":true,\"pegInstructionsAllowed\":true,"
       "\"isSpotTradingAllowed\":true,"
       "\"isMarginTradingAllowed\":true,\"filters\":[";
  o += "{\"filterType\":\"PRICE_FILTER\",\"minPrice\":\"" + dec(s.tick, 8) +
       "\",\"maxPrice\":\"1000000.00000000\",\"tickSize\":\"" + dec(s.tick, 8) + "\"},";
  o += "{\"filterType\":\"LOT_SIZE\",\"minQty\":\"" + dec(s.minQty, 8) + "\",\"maxQty\":\"" +
       dec(s.maxQty, 8) + "\",\"stepSize\":\"" + dec(s.stepQty, 8) + "\"},";
  o += "{\"filterType\":\"ICEBERG_PARTS\",\"limit\":10},";
  o += "{\"filterType\":\"MARKET_LOT_SIZE\",\"minQty\":\"0.00000000\",\"maxQty\":\"" +
       dec(s.maxQty / 10, 8) + "\",\"stepSize\":\"0.00000000\"},";
  o += "{\"filterType\":\"TRAILING_DELTA\",\"minTrailingAboveDelta\":10,"
       "\"maxTrailingAboveDelta\":2000,\"minTrailingBelowDelta\":10,"
       "\"maxTrailingBelowDelta\":2000},";
  o += "{\"filterType\":\"PERCENT_PRICE_BY_SIDE\",\"bidMultiplierUp\":\"5\","
       "\"bidMultiplierDown\":\"0.2\",\"askMultiplierUp\":\"5\",\"askMultiplierDown\":\"0.2\","
       "\"avgPriceMins\":5},";
  o += "{\"filterType\":\"NOTIONAL\",\"minNotional\":\"" + dec(s.minNotional, 8) +
       "\",\"applyMinToMarket\":true,\"maxNotional\":\"" + dec(s.maxNotional, 8) +
       "\",\"applyMaxToMarket\":false,\"avgPriceMins\":5},";
  o += "{\"filterType\":\"MAX_NUM_ORDERS\",\"maxNumOrders\":200},";
  o += "{\"filterType\":\"MAX_NUM_ALGO_ORDERS\",\"maxNumAlgoOrders\":5}";
  o += "],\"permissions\":[],\"permissionSets\":[[\"SPOT\",\"MARGIN\"]],"
       "\"defaultSelfTradePreventionMode\":\"EXPIRE_MAKER\",\"allowedSelfTradePreventionModes\":"
       "[\"EXPIRE_TAKER\",\"EXPIRE_MAKER\",\"EXPIRE_BOTH\"]}";
}

void futSymbolJson(std::string& o, const SymbolInfo& s) {
  bool del = s.market == Market::Delivery;
  int pd = s.priceDecimals, qd = s.qtyDecimals;
  o += "{\"symbol\":" + jsonStr(s.symbol) + ",\"pair\":" + jsonStr(s.pair) +
       ",\"contractType\":" + jsonStr(s.contractType) +
       ",\"deliveryDate\":" + std::to_string(s.deliveryDate) +
       ",\"onboardDate\":" + std::to_string(s.listedMs);
  if (del)
    o += ",\"contractStatus\":\"TRADING\",\"contractSize\":" + std::to_string(s.contractSize);
  else
    o += ",\"status\":\"TRADING\"";
  o += ",\"maintMarginPercent\":\"2.5000\",\"requiredMarginPercent\":\"5.0000\",\"baseAsset\":" +
       jsonStr(s.base) + ",\"quoteAsset\":" + jsonStr(s.quote) +
       ",\"marginAsset\":" + jsonStr(del ? s.base : s.quote) +
       ",\"pricePrecision\":" + std::to_string(pd) +
       ",\"quantityPrecision\":" + std::to_string(qd) +
       ",\"baseAssetPrecision\":8,\"quotePrecision\":8";
  if (del) o += ",\"equalQtyPrecision\":4";
  o += ",\"underlyingType\":\"COIN\",\"underlyingSubType\":[],\"triggerProtect\":\"0.0500\","
       "\"liquidationFee\":\"0.012500\",\"marketTakeBound\":\"0.05\",\"filters\":[";
  o += "{\"minPrice\":\"" + dec(s.tick, pd) + "\",\"maxPrice\":\"" + dec(4529764, pd) +
       "\",\"filterType\":\"PRICE_FILTER\",\"tickSize\":\"" + dec(s.tick, pd) + "\"},";
  o += "{\"stepSize\":\"" + dec(s.stepQty, qd) + "\",\"filterType\":\"LOT_SIZE\",\"maxQty\":\"" +
       dec(s.maxQty, qd) + "\",\"minQty\":\"" + dec(s.minQty, qd) + "\"},";
  o += "{\"stepSize\":\"" + dec(s.stepQty, qd) +
       "\",\"filterType\":\"MARKET_LOT_SIZE\",\"maxQty\":\"" + dec(s.maxQty / 10, qd) +
       "\",\"minQty\":\"" + dec(s.minQty, qd) + "\"},";
  o += "{\"limit\":200,\"filterType\":\"MAX_NUM_ORDERS\"},";
  o += "{\"limit\":10,\"filterType\":\"MAX_NUM_ALGO_ORDERS\"},";
  if (!del)
    o += "{\"filterType\":\"MIN_NOTIONAL\",\"notional\":\"" + dec(s.minNotional, 0) + "\"},";
  o += "{\"multiplierDown\":\"0.9500\",\"multiplierUp\":\"1.0500\",\"multiplierDecimal\":4,"
       "\"filterType\":\"PERCENT_PRICE\"}";
  o += "],\"orderTypes\":[\"LIMIT\",\"MARKET\",\"STOP\",\"STOP_MARKET\",\"TAKE_PROFIT\","
       "\"TAKE_PROFIT_MARKET\",\"TRAILING_STOP_MARKET\"],\"timeInForce\":[\"GTC\",\"IOC\","
       "\"FOK\",\"GTX\"]}";
}

}  // namespace

class Api {
 public:
  Api(Sim& sim, const HttpRequest& req, const OrderFate* fate)
      : sim_(sim), req_(req), fate_(fate) {}

  HttpResponse run();

 private:
  const std::string* param(std::string_view n) const { return findParam(params_, n); }

  HttpResponse klines(Market m);
  HttpResponse tickerPrice(Market m);
  HttpResponse exchangeInfo(Market m);
  HttpResponse allPairs();
  // nullopt when the request may go on.
  std::optional<HttpResponse> checkKey();
  std::optional<HttpResponse> checkSignature();

  Sim& sim_;
  const HttpRequest& req_;
  const OrderFate* fate_;
  Params params_;
  int64_t now_ = 0;
};

std::optional<HttpResponse> Api::checkKey() {
  const std::string* key = req_.header("x-mbx-apikey");
  if (!key || key->size() != 64) return errorResponse(401, -2014, "API-key format invalid.");
  for (char c : *key)
    if (!std::isalnum(static_cast<unsigned char>(c)))
      return errorResponse(401, -2014, "API-key format invalid.");
  // A key of the other environment (demo keys are not production keys, nor the reverse).
  if (sim_.options().foreignKey) return errorResponse(401, -2008, "Invalid Api-Key ID.");
  if (*key != sim_.key().apiKey || sim_.refusals().key == KeyRefusal::UnknownKey)
    return errorResponse(401, -2015, "Invalid API-key, IP, or permissions for action.");
  return std::nullopt;
}

namespace {
// The text with its `signature=` component taken out; false when there is none.
bool stripSignature(std::string_view text, std::string& out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(start, amp - start);
    if (piece.rfind("signature=", 0) == 0) {
      std::string before(text.substr(0, start));
      std::string after(amp < text.size() ? text.substr(amp + 1) : std::string_view());
      if (!before.empty() && before.back() == '&' && after.empty()) before.pop_back();
      out = before + after;
      return true;
    }
    start = amp + 1;
  }
  return false;
}
}  // namespace

std::optional<HttpResponse> Api::checkSignature() {
  if (auto bad = checkKey()) return bad;
  const std::string* ts = param("timestamp");
  if (!ts || ts->empty()) return errorResponse(400, -1102, mandatoryText("timestamp"));
  const std::string* sig = param("signature");
  if (!sig || sig->empty()) return errorResponse(400, -1102, mandatoryText("signature"));
  int64_t tsv = 0;
  if (!parseInt(*ts, tsv))
    return errorResponse(400, -1100,
                         "Illegal characters found in parameter 'timestamp'; legal range is "
                         "'^[0-9]{1,20}$'.");
  int64_t recv = 5000;
  if (const std::string* rw = param("recvWindow")) {
    double v = 0;
    if (!parseNumber(*rw, v))
      return errorResponse(400, -1100, "Illegal characters found in parameter 'recvWindow'.");
    if (v > 60000) return errorResponse(400, -1131, "recvWindow must be less than 60000");
    recv = static_cast<int64_t>(v);
  }
  std::string q = req_.query, b = req_.body;
  std::string stripped;
  if (stripSignature(req_.query, stripped))
    q = stripped;
  else if (stripSignature(req_.body, stripped))
    b = stripped;
  std::string raw;
  // A refused signature stands for a private key other than the registered one.
  if (sim_.refusals().key == KeyRefusal::BadSignature || !base64Decode(*sig, raw) ||
      !verifySignature(sim_.key().key.get(), sim_.key().rsa, q + b, raw))
    return errorResponse(400, -1022, "Signature for this request is not valid.");
  if (tsv > now_ + 1000)
    return errorResponse(400, -1021,
                         "Timestamp for this request was 1000ms ahead of the server's time.");
  if (now_ - tsv > recv)
    return errorResponse(400, -1021, "Timestamp for this request is outside of the recvWindow.");
  if (auto lacking = permissionAnswer(sim_.refusals(), req_.method, req_.path)) return lacking;
  return disabledAnswer(sim_.refusals(), req_.path);
}

HttpResponse Api::klines(Market m) {
  const std::string* sym = param("symbol");
  if (!sym || sym->empty()) return errorResponse(400, -1102, mandatoryText("symbol"));
  const std::string* ivText = param("interval");
  if (!ivText || ivText->empty()) return errorResponse(400, -1102, mandatoryText("interval"));
  const SymbolInfo* s = sim_.market().find(m, *sym);
  if (!s) return errorResponse(400, -1121, "Invalid symbol.");
  const Interval* iv = findInterval(*ivText, m);
  if (!iv) return errorResponse(400, -1120, "Invalid interval.");
  int64_t limit = 500, start = -1, end = -1;
  if (const std::string* l = param("limit")) {
    if (!parseInt(*l, limit))
      return errorResponse(400, -1100,
                           "Illegal characters found in parameter 'limit'; legal range is "
                           "'^[0-9]{1,20}$'.");
    if (limit <= 0) limit = 500;
  }
  int64_t maxLimit = m == Market::Spot ? 1000 : 1500;
  if (limit > maxLimit) limit = maxLimit;
  for (auto [name, dst] : {std::pair{"startTime", &start}, std::pair{"endTime", &end}}) {
    if (const std::string* v = param(name)) {
      if (!parseInt(*v, *dst) || *dst < 0)
        return errorResponse(400, -1100,
                             "Illegal characters found in parameter '" + std::string(name) +
                                 "'; legal range is '^[0-9]{1,20}$'.");
    }
  }
  if (start >= 0 && end >= 0 && start > end)
    return errorResponse(400, -1023, "Start time is greater than end time.");
  auto ks = sim_.market().klines(*s, *iv, static_cast<int>(limit), start, end, now_);
  std::string out;
  out.reserve(ks.size() * 150 + 2);
  out += '[';
  for (size_t i = 0; i < ks.size(); ++i) {
    if (i) out += ',';
    sim_.market().writeKline(out, *s, ks[i]);
  }
  out += ']';
  return ok(std::move(out));
}

HttpResponse Api::tickerPrice(Market m) {
  const std::string* sym = param("symbol");
  auto one = [&](const SymbolInfo& s) {
    std::string o = "{\"symbol\":" + jsonStr(s.symbol);
    if (m == Market::Delivery) o += ",\"ps\":" + jsonStr(s.pair);
    o += ",\"price\":\"" + dec(sim_.market().price(s, now_), s.priceDecimals) + "\"";
    if (m != Market::Spot) o += ",\"time\":" + std::to_string(now_);
    return o + "}";
  };
  if (sym && !sym->empty()) {
    const SymbolInfo* s = sim_.market().find(m, *sym);
    if (!s) return errorResponse(400, -1121, "Invalid symbol.");
    return ok(m == Market::Delivery ? "[" + one(*s) + "]" : one(*s));
  }
  std::string out = "[";
  for (auto& s : sim_.market().symbols()) {
    if (s.market != m) continue;
    if (out.size() > 1) out += ',';
    out += one(s);
  }
  return ok(out + "]");
}

HttpResponse Api::exchangeInfo(Market m) {
  std::string o = "{\"timezone\":\"UTC\",\"serverTime\":" + std::to_string(now_);
  o += ",\"rateLimits\":" + rateLimits(m) + ",\"exchangeFilters\":[]";
  if (m == Market::Futures)
    o += ",\"assets\":[{\"asset\":\"USDT\",\"marginAvailable\":true,\"autoAssetExchange\":"
         "\"-10000\"},{\"asset\":\"BNB\",\"marginAvailable\":true,\"autoAssetExchange\":\"0\"}]";
  o += ",\"symbols\":[";
  bool first = true;
  for (auto& s : sim_.market().symbols()) {
    if (s.market != m) continue;
    if (!first) o += ',';
    first = false;
    if (m == Market::Spot)
      spotSymbolJson(o, s);
    else
      futSymbolJson(o, s);
  }
  o += "]}";
  return ok(std::move(o));
}

HttpResponse Api::allPairs() {
  std::string o = "[";
  int64_t id = 351637150141315861;
  for (auto& s : sim_.market().symbols()) {
    if (s.market != Market::Spot || !s.marginPair) continue;
    if (o.size() > 1) o += ',';
    o += "{\"base\":" + jsonStr(s.base) + ",\"id\":" + std::to_string(id++) +
         ",\"isBuyAllowed\":true,\"isMarginTrade\":true,\"isSellAllowed\":true,\"quote\":" +
         jsonStr(s.quote) + ",\"symbol\":" + jsonStr(s.symbol);
    // Pairs on their way out carry the time they leave (seconds, as the exchange sends it).
    if (s.symbol == "LTCUSDT") o += ",\"delistTime\":1704973040";
    o += "}";
  }
  return ok(o + "]");
}

namespace {
using AccountFn = HttpResponse (*)(AccountCall&);
// The key's permissions as the exchange lists them; its creation time is fixed.
HttpResponse keyRestrictions(AccountCall& c) {
  return okAnswer(apiRestrictionsJson(c.sim.refusals(), 1623840271000));
}

struct Route {
  const char* method;
  const char* path;
  const Family* family;
  int weight;
  Auth auth;
  AccountFn fn;             // signed routes
  int borrowingWeight = 0;  // the weight of a request that borrows, where it differs
};
const Route kSigned[] = {
    {"GET", "/api/v3/account", &kSpot, 20, Auth::Signed, spotAccount},
    {"POST", "/api/v3/order", &kSpot, 1, Auth::Signed, spotOrder},
    // Validated, never traded (weight 1; 20 with computeCommissionRates, not counted here).
    {"POST", "/api/v3/order/test", &kSpot, 1, Auth::Signed, spotOrderTest},
    {"GET", "/api/v3/order", &kSpot, 4, Auth::Signed, spotOrderLookup},
    {"POST", "/sapi/v1/margin/order", &kSapiUid, 6, Auth::Signed, marginOrder,
     kBorrowingMarginOrderWeight},
    {"GET", "/sapi/v1/margin/order", &kSapiIp, 10, Auth::Signed, marginOrderLookup},
    {"GET", "/sapi/v1/margin/account", &kSapiIp, 10, Auth::Signed, marginAccount},
    {"GET", "/sapi/v1/margin/isolated/account", &kSapiIp, 10, Auth::Signed, isolatedAccount},
    {"GET", "/sapi/v1/asset/wallet/balance", &kSapiIp, 60, Auth::Signed, walletBalance},
    {"GET", "/sapi/v1/account/apiRestrictions", &kSapiIp, 1, Auth::Signed, keyRestrictions},
    {"POST", "/sapi/v1/asset/dust", &kSapiUid, 10, Auth::Signed, dust},
    {"POST", "/sapi/v1/asset/dust-btc", &kSapiIp, 1, Auth::Signed, dustBtc},
    // The old margin transfer paths were removed on 2024-03-31: they answer as any unknown
    // path does.
    {"POST", "/sapi/v1/asset/transfer", &kSapiUid, 900, Auth::Signed, universalTransfer},
    {"POST", "/fapi/v1/order", &kFut, 0, Auth::Signed, futuresOrder},
    {"POST", "/fapi/v1/order/test", &kFut, 1, Auth::Signed, futuresOrderTest},
    {"GET", "/fapi/v1/order", &kFut, 1, Auth::Signed, futuresOrderLookup},
    {"GET", "/fapi/v2/account", &kFut, 5, Auth::Signed, futuresAccount},
    {"GET", "/fapi/v1/positionSide/dual", &kFut, 30, Auth::Signed, positionMode},
    {"POST", "/dapi/v1/order", &kDel, 1, Auth::Signed, deliveryOrder},
    {"GET", "/dapi/v1/order", &kDel, 1, Auth::Signed, deliveryOrderLookup},
    {"GET", "/dapi/v1/account", &kDel, 5, Auth::Signed, deliveryAccount},
    {"GET", "/dapi/v1/positionSide/dual", &kDel, 30, Auth::Signed, positionMode},
};
}  // namespace

HttpResponse Api::run() {
  now_ = sim_.now();
  const std::string& path = req_.path;
  // The demo's web server has no /sapi and no COIN-M service behind it: a plain 404 page.
  if (sim_.options().demo && (path.rfind("/sapi/", 0) == 0 || path.rfind("/dapi/", 0) == 0)) {
    HttpResponse page;
    page.status = 404;
    page.contentType = "text/html";
    page.body =
        "<html><head><title>404 Not Found</title></head><body><h1>404 Not Found</h1>"
        "</body></html>";
    return page;
  }
  params_ = parseForm(req_.query);
  if (!req_.body.empty()) {
    // Query values win over body values of the same name.
    for (auto& kv : parseForm(req_.body))
      if (!findParam(params_, kv.first)) params_.push_back(std::move(kv));
  }
  Market m = marketOf(path);
  const Family* fam = m == Market::Futures           ? &kFut
                      : m == Market::Delivery        ? &kDel
                      : path.rfind("/sapi/", 0) == 0 ? &kSapiIp
                                                     : &kSpot;
  int weight = 1;
  bool get = req_.method == "GET";
  std::function<HttpResponse()> handler;
  const std::string base = m == Market::Futures    ? "/fapi"
                           : m == Market::Delivery ? "/dapi"
                                                   : "/api";

  if (get && (path == "/api/v3/ping" || path == "/fapi/v1/ping" || path == "/dapi/v1/ping")) {
    handler = [] { return ok("{}"); };
  } else if (get &&
             (path == "/api/v3/time" || path == "/fapi/v1/time" || path == "/dapi/v1/time")) {
    handler = [this] { return ok("{\"serverTime\":" + std::to_string(now_) + "}"); };
  } else if (get &&
             (path == "/api/v3/klines" || path == "/fapi/v1/klines" || path == "/dapi/v1/klines")) {
    int64_t limit = 500;
    if (const std::string* l = param("limit")) parseInt(*l, limit);
    weight = klineWeight(m, limit);
    handler = [this, m] { return klines(m); };
  } else if (get && (path == "/api/v3/ticker/price" || path == "/fapi/v2/ticker/price" ||
                     path == "/fapi/v1/ticker/price" || path == "/dapi/v1/ticker/price")) {
    bool one = param("symbol") != nullptr;
    weight = m == Market::Spot ? (one ? 2 : 4) : (one ? 1 : 2);
    handler = [this, m] { return tickerPrice(m); };
  } else if (get && (path == "/api/v3/exchangeInfo" || path == "/fapi/v1/exchangeInfo" ||
                     path == "/dapi/v1/exchangeInfo")) {
    weight = m == Market::Spot ? 20 : 1;
    handler = [this, m] { return exchangeInfo(m); };
  } else if (get && path == "/sapi/v1/margin/allPairs") {
    handler = [this]() -> HttpResponse {
      if (auto bad = checkKey()) return *bad;
      return allPairs();
    };
  } else {
    for (auto& r : kSigned) {
      if (path != r.path) continue;
      if (req_.method != r.method) continue;
      fam = r.family;
      weight = r.borrowingWeight > 0 && borrows(params_) ? r.borrowingWeight : r.weight;
      handler = [this, &r]() -> HttpResponse {
        if (auto bad = checkSignature()) return *bad;
        AccountCall call{sim_, params_, now_, fate_};
        return r.fn(call);
      };
      break;
    }
  }
  (void)base;
  if (!handler) {
    HttpResponse r =
        errorResponse(404, -5000, "Path " + path + ", Method " + req_.method + " is invalid");
    return r;
  }
  int64_t used = sim_.weights_[weightCounterOf(fam->name, req_.method, path)].add(weight, now_);
  HttpResponse r;
  if (used > fam->limit) {
    r = errorResponse(429, -1003,
                      "Too many requests; current limit of IP(127.0.0.1) request weight per "
                      "minute is " +
                          std::to_string(fam->limit) +
                          ". Please use WebSocket Streams for live updates to avoid polling the "
                          "API.");
    r.headers.emplace_back("Retry-After", std::to_string(60 - (now_ / 1000) % 60));
  } else {
    r = handler();
  }
  sim_.applyWeightHeaders(r, fam->name, used);
  return r;
}

void Sim::applyWeightHeaders(HttpResponse& r, const std::string& family, int64_t used) {
  if (weightMode_ == WeightMode::Omit) return;
  std::string v = weightMode_ == WeightMode::Fixed ? weightValue_ : std::to_string(used);
  if (family == "api") {
    r.headers.emplace_back("x-mbx-used-weight", v);
    r.headers.emplace_back("x-mbx-used-weight-1m", v);
  } else if (family == "fapi" || family == "dapi") {
    r.headers.emplace_back("X-MBX-USED-WEIGHT-1M", v);
  } else if (family == "sapi-ip") {
    r.headers.emplace_back("X-SAPI-USED-IP-WEIGHT-1M", v);
  } else {
    r.headers.emplace_back("X-SAPI-USED-UID-WEIGHT-1M", v);
  }
}

HttpResponse Sim::handleApi(const HttpRequest& req, const OrderFate* fate) {
  Api api(*this, req, fate);
  return api.run();
}

}  // namespace exsim
