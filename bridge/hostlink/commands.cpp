#include "bridge/hostlink/commands.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "bridge/core/context.h"
#include "bridge/core/log.h"
#include "bridge/core/markets.h"
#include "bridge/core/weight.h"
#include "bridge/market/filters.h"
#include "bridge/market/klines.h"
#include "bridge/market/market_text.h"
#include "bridge/market/prices.h"
#include "bridge/orders/accounts.h"
#include "bridge/orders/transfers.h"
#include "bridge/streams/kline_streams.h"
#include "bridge/streams/price_streams.h"
#include "common/text.h"

namespace qex {
namespace {

using exchange::SapiEndpoint;

// A row for an operation that needs the shared context only.
template <std::string (*operation)(Context&, const Fields&)>
std::string shared(Context& ctx, ModuleStates&, const Fields& f) {
  return operation(ctx, f);
}

// What the commands spend: a family's counter, a /sapi endpoint's (requests times its weight),
// the counter of the market tag in field 1, or those of the tags in the list of field 1.
template <Family family>
std::vector<WeightSpend> onFamily(const Fields&) {
  return {spendOn(familyRow(family).weightLimit)};
}

template <const SapiEndpoint& endpoint, int requests = 1>
std::vector<WeightSpend> onEndpoint(const Fields&) {
  return {spendOn(endpoint, requests)};
}

std::vector<WeightSpend> onTag(const Fields& f) {
  const std::optional<Family> family = familyOfTag(f[1]);
  if (!family) return {};
  return {spendOn(familyRow(*family).weightLimit)};
}

std::vector<WeightSpend> onListedTags(const Fields& f) {
  std::vector<WeightSpend> spends;
  for (const std::string& token : splitAll(f[1], '.')) {
    const auto parts = market::splitSymbolToken(token);
    const std::optional<Family> family = parts ? familyOfTag(parts->tag) : std::nullopt;
    if (!family) continue;
    const exchange::WeightLimit limit = familyRow(*family).weightLimit;
    const bool known = std::any_of(spends.begin(), spends.end(),
                                   [&](const WeightSpend& s) { return s.limit == limit; });
    if (!known) spends.push_back(spendOn(limit));
  }
  return spends;
}

const std::array<CommandRow, 15>& rows() {
  using exchange::kCrossMarginAccount;
  using exchange::kDust;
  using exchange::kIsolatedMarginAccount;
  using exchange::kMarginPairs;
  using exchange::kUniversalTransfer;
  using exchange::kWalletBalance;
  static const std::array<CommandRow, 15> table{{
      {"KLINE", 5,
       [](Context& ctx, ModuleStates& s, const Fields& f) {
         return GetKline(ctx, s.klineWaits, f);
       },
       onTag},
      {"PAIRS", 1, shared<GetAllpairs>, onEndpoint<kMarginPairs>},
      {"PRICE", 2, shared<GetTickerPrice>, onListedTags},
      {"FILTER", 2,
       [](Context& ctx, ModuleStates& s, const Fields& f) {
         return GetFilter(ctx, s.filterCache, f);
       },
       onListedTags},
      {"WALLET", 2, shared<GetWallet>, onEndpoint<kWalletBalance>},
      {"SPOTACT", 1, shared<GetSpotAccount>, onFamily<Family::Spot>},
      {"MARGINACT", 1, shared<GetMarginAccount>, onEndpoint<kCrossMarginAccount>},
      {"ISOMARGINACT", 1, shared<GetISOMarginAccount>, onEndpoint<kIsolatedMarginAccount>},
      {"FUTUREACT", 1, shared<GetFutureAccount>, onFamily<Family::Futures>},
      {"DELEVERYACT", 1, shared<GetDeleveryAccount>, onFamily<Family::Delivery>},
      // Streams open only while the spot API's request weight allows it.
      {"WSKLINE", 2,
       [](Context& ctx, ModuleStates& s, const Fields& f) {
         return wsklines(ctx, *s.streamState, f[1]);
       },
       onFamily<Family::Spot>},
      {"WSPRICE", 2,
       [](Context& ctx, ModuleStates& s, const Fields& f) {
         return wsprice(ctx, *s.streamState, f[1]);
       },
       onFamily<Family::Spot>},
      {"SPOT2BNBDUST", 2,
       [](Context& ctx, ModuleStates&, const Fields& f) { return dust2bnb(ctx, f[1]); },
       onEndpoint<kDust>},
      // Isolated margin to spot is two transfers: to cross margin, then to spot.
      {"ISOMARGIN2SPOTDUST", 4,
       [](Context& ctx, ModuleStates&, const Fields& f) {
         return IsoMargin2Spot(ctx, f[1], f[2], f[3]);
       },
       onEndpoint<kUniversalTransfer, 2>},
      {"CROSSMARGIN2SPOTDUST", 3,
       [](Context& ctx, ModuleStates&, const Fields& f) { return CrsMargin2Spot(ctx, f[1], f[2]); },
       onEndpoint<kUniversalTransfer>},
  }};
  return table;
}

constexpr std::size_t kReplyLogCut = 500;

}  // namespace

std::span<const CommandRow> commandTable() {
  return rows();
}

std::optional<std::string> weightHoldOf(const Context& ctx, const std::string& text) {
  const Fields fields = splitAll(text, ',');
  for (const auto& row : rows()) {
    if (fields[0] != row.word || fields.size() < row.minFields) continue;
    return weightHold(ctx.usedWeights, row.spends(fields), ctx.usedWeights.exchangeNow());
  }
  return std::nullopt;
}

std::string dispatchCommand(Context& ctx, ModuleStates& states, const std::string& text) {
  const Fields fields = splitAll(text, ',');
  for (const FamilyRow& family : familyTable()) {
    if (fields[0] == family.pingWord) {
      if (const auto& client = ctx.*family.client) {
        exchange::Request req;
        req.path = std::string(family.pingPath);
        (void)client->call(req);  // a failed ping is ignored
      }
      return {};
    }
  }
  for (const auto& row : rows()) {
    if (fields[0] != row.word) continue;
    if (fields.size() < row.minFields) return {};
    if (auto hold = weightHoldOf(ctx, text)) {
      VLOG("not carried out, no reply:", *hold);
      return {};
    }
    return row.operation(ctx, states, fields);
  }
  return {};
}

void doTask(Context& ctx, ModuleStates& states,
            const std::function<void(std::chrono::milliseconds)>& pause) {
  releaseWaitingKlines(ctx, states.klineWaits);
  for (int slot = 0; slot < 5; ++slot) {
    if (pause) {
      pause(std::chrono::milliseconds(10));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto text = ctx.cmdq.tryTake();
    if (!text) continue;
    VLOG("cmd from host is:", *text);
    const std::string reply = dispatchCommand(ctx, states, *text);
    if (reply.empty()) continue;
    VLOG(std::string_view(reply).substr(0, kReplyLogCut));
    ctx.sendmsg2qexo(reply);
  }
}

}  // namespace qex
