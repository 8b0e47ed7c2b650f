#include "sim/exchange/margin_view.h"

#include <optional>

#include "sim/exchange/ledger.h"
#include "sim/exchange/sim.h"
#include "sim/exchange/spot_view.h"

namespace exsim {

namespace {

constexpr double kEps = 1e-12;

std::string marginAssetJson(const std::string& asset, const MarginAsset& m) {
  return "{\"asset\":" + jsonStr(asset) + ",\"borrowed\":\"" + d8(m.borrowed) + "\",\"free\":\"" +
         d8(m.free) + "\",\"interest\":\"" + d8(m.interest) + "\",\"locked\":\"" + d8(m.locked) +
         "\",\"netAsset\":\"" + d8(m.net()) + "\"}";
}

std::string level(const Totals& t) {
  return t.liability > kEps ? d8(t.asset / t.liability) : "999.00000000";
}

std::optional<SideEffect> parseSideEffect(const std::string& text) {
  if (text == "NO_SIDE_EFFECT") return SideEffect::None;
  if (text == "MARGIN_BUY") return SideEffect::MarginBuy;
  if (text == "AUTO_REPAY") return SideEffect::AutoRepay;
  if (text == "AUTO_BORROW_REPAY") return SideEffect::AutoBorrowRepay;
  return std::nullopt;
}

// The asset and amount every transfer names.
std::optional<HttpResponse> readAmount(const AccountCall& c, std::string& asset, double& amount) {
  if (auto bad = missingParam(c, {"asset", "amount"})) return bad;
  const std::string* as = c.get("asset");
  const std::string* am = c.get("amount");
  if (!parseNumber(*am, amount))
    return errorResponse(400, -1100,
                         "Illegal characters found in parameter 'amount'; legal range is "
                         "'^([0-9]{1,20})(\\.[0-9]{1,20})?$'.");
  if (amount <= 0) return errorResponse(400, -3022, "Invalid amount.");
  asset = *as;
  return std::nullopt;
}

HttpResponse transferAnswer(const Result<int64_t>& tranId) {
  if (!tranId) return refusalAnswer(tranId.error());
  return okAnswer("{\"tranId\":" + std::to_string(*tranId) + "}");
}

}  // namespace

HttpResponse marginOrder(AccountCall& c) {
  MarketOrder o;
  if (auto bad = readMarketOrder(c, o)) return *bad;
  const std::string* isoText = c.get("isIsolated");
  std::string iso = isoText ? upper(*isoText) : "FALSE";
  if (iso != "TRUE" && iso != "FALSE")
    return errorResponse(400, -1100, "Illegal characters found in parameter 'isIsolated'.");
  bool isolated = iso == "TRUE";
  const std::string* se = c.get("sideEffectType");
  auto effect = parseSideEffect(se && !se->empty() ? *se : "NO_SIDE_EFFECT");
  if (!effect)
    return errorResponse(400, -1100, "Illegal characters found in parameter 'sideEffectType'.");
  Accounts& a = c.sim.accounts();
  const OrderEnd end = orderEnd(c, o);
  // The ledger moves the filled part alone.
  Fill fill;
  if (end.executed > 0) {
    auto filled = fillMargin(a, c.sim.market(), *o.symbol, o.buy, end.executed, o.px, isolated,
                             *effect, c.now);
    if (!filled) return refusalAnswer(filled.error());
    fill = *filled;
  }
  std::string extra = std::string(",\"isIsolated\":") + (isolated ? "true" : "false");
  if (fill.borrowed > 0)
    extra += ",\"marginBuyBorrowAsset\":" + jsonStr(o.buy ? o.symbol->quote : o.symbol->base) +
             ",\"marginBuyBorrowAmount\":\"" + d8(fill.borrowed) + "\"";
  std::string cid = clientId(c);
  int64_t orderId = a.nextOrderId++;
  recordOrder(c, isolated ? OrderBook::IsolatedMargin : OrderBook::CrossMargin, o, end, orderId,
              cid);
  return okAnswer(filledOrderJson(c, o, end, fill, orderId, cid, extra));
}

HttpResponse marginOrderLookup(AccountCall& c) {
  const std::string* isoText = c.get("isIsolated");
  std::string iso = isoText ? upper(*isoText) : "FALSE";
  if (iso != "TRUE" && iso != "FALSE")
    return errorResponse(400, -1100, "Illegal characters found in parameter 'isIsolated'.");
  const bool isolated = iso == "TRUE";
  const PlacedOrder* o = nullptr;
  if (auto bad =
          findPlacedOrder(c, isolated ? OrderBook::IsolatedMargin : OrderBook::CrossMargin, o))
    return *bad;
  return okAnswer(
      queriedOrderJson(*o, std::string(",\"isIsolated\":") + (isolated ? "true" : "false")));
}

HttpResponse marginAccount(AccountCall& c) {
  Accounts& a = c.sim.accounts();
  Totals t = crossTotals(a, c.sim.market(), c.now);
  double btc = usdtPrice(c.sim.market(), "BTC", c.now);
  std::string o = "{\"created\":true,\"borrowEnabled\":true,\"marginLevel\":\"" + level(t) +
                  "\",\"collateralMarginLevel\":\"" + level(t) + "\",\"totalAssetOfBtc\":\"" +
                  d8(t.asset / btc) + "\",\"totalLiabilityOfBtc\":\"" + d8(t.liability / btc) +
                  "\",\"totalNetAssetOfBtc\":\"" + d8((t.asset - t.liability) / btc) +
                  "\",\"TotalCollateralValueInUSDT\":\"" + d8(t.asset) +
                  "\",\"totalOpenOrderLossInUSDT\":\"0.00000000\",\"tradeEnabled\":true,"
                  "\"transferInEnabled\":true,\"transferOutEnabled\":true,\"accountType\":"
                  "\"MARGIN_1\",\"userAssets\":[";
  bool first = true;
  for (auto& [asset, m] : a.margin) {
    if (!first) o += ',';
    first = false;
    o += marginAssetJson(asset, m);
  }
  return okAnswer(o + "]}");
}

HttpResponse isolatedAccount(AccountCall& c) {
  Accounts& a = c.sim.accounts();
  const MarketData& md = c.sim.market();
  double btc = usdtPrice(md, "BTC", c.now);
  const std::string* symbols = c.get("symbols");
  Totals all;
  std::string list;
  for (auto& ip : a.isolated) {
    if (symbols && !symbols->empty() && symbols->find(ip.symbol) == std::string::npos) continue;
    Totals t = pairTotals(ip, md, c.now);
    all.asset += t.asset;
    all.liability += t.liability;
    auto assetJson = [&](const std::string& name, const MarginAsset& m) {
      double p = usdtPrice(md, name, c.now);
      return "{\"asset\":" + jsonStr(name) + ",\"borrowEnabled\":true,\"borrowed\":\"" +
             d8(m.borrowed) + "\",\"free\":\"" + d8(m.free) + "\",\"interest\":\"" +
             d8(m.interest) + "\",\"locked\":\"" + d8(m.locked) + "\",\"netAsset\":\"" +
             d8(m.net()) + "\",\"netAssetOfBtc\":\"" + d8(m.net() * p / btc) +
             "\",\"repayEnabled\":true,\"totalAsset\":\"" + d8(m.free + m.locked) + "\"}";
    };
    if (!list.empty()) list += ',';
    list += "{\"baseAsset\":" + assetJson(ip.base, ip.baseAsset) +
            ",\"quoteAsset\":" + assetJson(ip.quote, ip.quoteAsset) +
            ",\"symbol\":" + jsonStr(ip.symbol) +
            ",\"isolatedCreated\":true,\"enabled\":true,\"marginLevel\":\"" + level(t) +
            "\",\"marginLevelStatus\":\"EXCESSIVE\",\"marginRatio\":\"5.00000000\","
            "\"indexPrice\":\"" +
            d8(usdtPrice(md, ip.base, c.now)) +
            "\",\"liquidatePrice\":\"0.00000000\",\"liquidateRate\":\"0.00000000\","
            "\"tradeEnabled\":true}";
  }
  return okAnswer("{\"assets\":[" + list + "],\"totalAssetOfBtc\":\"" + d8(all.asset / btc) +
                  "\",\"totalLiabilityOfBtc\":\"" + d8(all.liability / btc) +
                  "\",\"totalNetAssetOfBtc\":\"" + d8((all.asset - all.liability) / btc) + "\"}");
}

HttpResponse universalTransfer(AccountCall& c) {
  if (auto bad = missingParam(c, {"type"})) return *bad;
  std::string asset;
  double amount = 0;
  if (auto bad = readAmount(c, asset, amount)) return *bad;
  const std::string& type = *c.get("type");
  Accounts& a = c.sim.accounts();
  if (type == "MARGIN_MAIN") return transferAnswer(moveMarginToSpot(a, asset, amount, c.now));
  if (type == "MAIN_MARGIN") return transferAnswer(moveSpotToMargin(a, asset, amount, c.now));
  const bool fromPair = type == "ISOLATEDMARGIN_MARGIN";
  if (fromPair || type == "MARGIN_ISOLATEDMARGIN") {
    // The pair is named by fromSymbol when the amount leaves it, by toSymbol when it enters.
    const char* symbolName = fromPair ? "fromSymbol" : "toSymbol";
    if (auto bad = missingParam(c, {symbolName})) return *bad;
    return transferAnswer(moveIsolatedCross(a, *c.get(symbolName), asset, amount, fromPair, c.now));
  }
  return errorResponse(400, -1100, "Illegal characters found in parameter 'type'.");
}

}  // namespace exsim
