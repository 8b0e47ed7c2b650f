#include "sim/exchange/wallet_view.h"

#include <vector>

#include "sim/exchange/ledger.h"
#include "sim/exchange/sim.h"

namespace exsim {

HttpResponse walletBalance(AccountCall& c) {
  Accounts& a = c.sim.accounts();
  const MarketData& md = c.sim.market();
  const std::string* qa = c.get("quoteAsset");
  std::string quote = qa && !qa->empty() ? *qa : "BTC";
  double qp = usdtPrice(md, quote, c.now);
  if (qp <= 0)
    return errorResponse(400, -1100, "Illegal characters found in parameter 'quoteAsset'.");
  double spot = 0;
  for (auto& [asset, v] : a.spot) spot += v * usdtPrice(md, asset, c.now);
  Totals cross = crossTotals(a, md, c.now);
  double iso = 0;
  for (auto& ip : a.isolated) {
    Totals t = pairTotals(ip, md, c.now);
    iso += t.asset - t.liability;
  }
  double fut = 0, del = 0;
  for (auto& [asset, v] : a.futures.wallet) fut += v * usdtPrice(md, asset, c.now);
  for (auto& [asset, v] : a.delivery.wallet) del += v * usdtPrice(md, asset, c.now);
  struct W {
    const char* name;
    double usdt;
  } ws[] = {{"Spot", spot},
            {"Funding", 0},
            {"Cross Margin", cross.asset - cross.liability},
            {"Isolated Margin", iso},
            {"USD\xe2\x93\x88-M Futures", fut},
            {"COIN-M Futures", del},
            {"Earn", 0},
            {"Options", 0},
            {"Trading Bots", 0}};
  std::string o = "[";
  for (auto& w : ws) {
    if (o.size() > 1) o += ',';
    o += "{\"activate\":true,\"balance\":\"" + d8(w.usdt / qp) +
         "\",\"walletName\":" + jsonStr(w.name) + "}";
  }
  return okAnswer(o + "]");
}

HttpResponse dust(AccountCall& c) {
  std::vector<std::string> assets;
  for (auto& kv : c.p)
    if (kv.first == "asset") assets.push_back(kv.second);
  if (assets.empty() || assets[0].empty()) return errorResponse(400, -1102, mandatoryText("asset"));
  auto converted = convertDust(c.sim.accounts(), c.sim.market(), assets, c.now);
  // The conversion's one refusal: an asset that cannot be converted.
  if (!converted) return errorResponse(400, -32110, converted.error());
  std::string results;
  for (auto& item : converted->items) {
    if (!results.empty()) results += ',';
    results += "{\"amount\":\"" + d8(item.amount) + "\",\"fromAsset\":" + jsonStr(item.asset) +
               ",\"operateTime\":" + std::to_string(c.now) + ",\"serviceChargeAmount\":\"" +
               d8(item.charge) + "\",\"tranId\":" + std::to_string(item.tranId) +
               ",\"transferedAmount\":\"" + d8(item.received) + "\"}";
  }
  return okAnswer("{\"totalServiceCharge\":\"" + d8(converted->totalCharge) +
                  "\",\"totalTransfered\":\"" + d8(converted->totalReceived) +
                  "\",\"transferResult\":[" + results + "]}");
}

HttpResponse dustBtc(AccountCall& c) {
  const Accounts& a = c.sim.accounts();
  const MarketData& md = c.sim.market();
  const double btcPx = usdtPrice(md, "BTC", c.now), bnbPx = usdtPrice(md, "BNB", c.now);
  std::string details;
  double totalBtc = 0, totalBnb = 0;
  for (const auto& [asset, amount] : a.spot) {
    if (!isDust(a, md, asset, c.now)) continue;
    const double px = usdtPrice(md, asset, c.now);
    const double btc = amount * px / btcPx, bnb = amount * px / bnbPx;
    totalBtc += btc;
    totalBnb += bnb;
    if (!details.empty()) details += ',';
    details += "{\"asset\":" + jsonStr(asset) + ",\"assetFullName\":" + jsonStr(asset) +
               ",\"amountFree\":\"" + d8(amount) + "\",\"toBTC\":\"" + d8(btc) + "\",\"toBNB\":\"" +
               d8(bnb) + "\",\"toBNBOffExchange\":\"" + d8(bnb * 0.98) + "\",\"exchange\":\"" +
               d8(bnb * 0.02) + "\"}";
  }
  return okAnswer("{\"details\":[" + details + "],\"totalTransferBtc\":\"" + d8(totalBtc) +
                  "\",\"totalTransferBNB\":\"" + d8(totalBnb) +
                  "\",\"dribbletPercentage\":\"0.02\"}");
}

std::string stateJson(Sim& sim) {
  Accounts& a = sim.accounts();
  auto plain = [](const std::map<std::string, double>& m) {
    std::string o = "{";
    for (auto& [k, v] : m) {
      if (o.size() > 1) o += ',';
      o += jsonStr(k) + ":\"" + d8(v) + "\"";
    }
    return o + "}";
  };
  auto margin = [](const std::string& name, const MarginAsset& m) {
    return jsonStr(name) + ":{\"free\":\"" + d8(m.free) + "\",\"borrowed\":\"" + d8(m.borrowed) +
           "\",\"interest\":\"" + d8(m.interest) + "\"}";
  };
  auto positions = [](const ContractBook& book) {
    std::string o = "[";
    for (bool isLong : {true, false})
      for (auto& [sym, p] : book.side(isLong)) {
        if (p.amt <= 0) continue;
        if (o.size() > 1) o += ',';
        o += "{\"symbol\":" + jsonStr(sym) + ",\"positionSide\":\"" + (isLong ? "LONG" : "SHORT") +
             "\",\"positionAmt\":\"" + d8(p.amt) + "\",\"entryPrice\":\"" + d8(p.entry) + "\"}";
      }
    return o + "]";
  };
  std::string o = "{\"spot\":" + plain(a.spot) + ",\"margin\":{";
  bool first = true;
  for (auto& [k, m] : a.margin) {
    if (!first) o += ',';
    first = false;
    o += margin(k, m);
  }
  o += "},\"isolated\":{";
  first = true;
  for (auto& ip : a.isolated) {
    if (!first) o += ',';
    first = false;
    o += jsonStr(ip.symbol) + ":{" + margin(ip.base, ip.baseAsset) + "," +
         margin(ip.quote, ip.quoteAsset) + "}";
  }
  o += "},\"futures\":{\"wallet\":" + plain(a.futures.wallet) +
       ",\"positions\":" + positions(a.futures) +
       "},\"delivery\":{\"wallet\":" + plain(a.delivery.wallet) +
       ",\"positions\":" + positions(a.delivery) + "},\"serverTime\":" + std::to_string(sim.now()) +
       "}";
  return o;
}

}  // namespace exsim
