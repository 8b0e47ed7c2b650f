#include "bridge/hostlink/commands.h"

#include <array>
#include <chrono>
#include <thread>

#include "bridge/core/context.h"
#include "bridge/core/log.h"
#include "bridge/core/markets.h"
#include "bridge/core/weight.h"
#include "bridge/market/filters.h"
#include "bridge/market/klines.h"
#include "bridge/market/prices.h"
#include "bridge/orders/accounts.h"
#include "bridge/orders/transfers.h"
#include "bridge/streams/kline_streams.h"
#include "bridge/streams/price_streams.h"
#include "common/text.h"

namespace qex {
namespace {

// A row for an operation that needs the shared context only.
template <std::string (*operation)(Context&, const Fields&)>
std::string shared(Context& ctx, ModuleStates&, const Fields& f) {
  return operation(ctx, f);
}

const std::array<CommandRow, 15>& rows() {
  static const std::array<CommandRow, 15> table{{
      {"KLINE", 5, shared<GetKline>},
      {"PAIRS", 1, shared<GetAllpairs>},
      {"PRICE", 2, shared<GetTickerPrice>},
      {"FILTER", 2,
       [](Context& ctx, ModuleStates& s, const Fields& f) {
         return GetFilter(ctx, s.filterCache, f);
       }},
      {"WALLET", 2, shared<GetWallet>},
      {"SPOTACT", 1, shared<GetSpotAccount>},
      {"MARGINACT", 1, shared<GetMarginAccount>},
      {"ISOMARGINACT", 1, shared<GetISOMarginAccount>},
      {"FUTUREACT", 1, shared<GetFutureAccount>},
      {"DELEVERYACT", 1, shared<GetDeleveryAccount>},
      {"WSKLINE", 2,
       [](Context& ctx, ModuleStates& s, const Fields& f) {
         return wsklines(ctx, *s.streamState, f[1]);
       }},
      {"WSPRICE", 2,
       [](Context& ctx, ModuleStates& s, const Fields& f) {
         return wsprice(ctx, *s.streamState, f[1]);
       }},
      {"SPOT2BNBDUST", 2,
       [](Context& ctx, ModuleStates&, const Fields& f) { return dust2bnb(ctx, f[1]); }},
      {"ISOMARGIN2SPOTDUST", 4,
       [](Context& ctx, ModuleStates&, const Fields& f) {
         return IsoMargin2Spot(ctx, f[1], f[2], f[3]);
       }},
      {"CROSSMARGIN2SPOTDUST", 3,
       [](Context& ctx, ModuleStates&, const Fields& f) {
         return CrsMargin2Spot(ctx, f[1], f[2]);
       }},
  }};
  return table;
}

constexpr std::size_t kReplyLogCut = 500;

}  // namespace

std::span<const CommandRow> commandTable() {
  return rows();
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
  if (ctx.WUSED.load() >= kWeightGate) return {};
  for (const auto& row : rows()) {
    if (fields[0] == row.word) {
      if (fields.size() < row.minFields) return {};
      return row.operation(ctx, states, fields);
    }
  }
  return {};
}

void doTask(Context& ctx, ModuleStates& states,
            const std::function<void(std::chrono::milliseconds)>& pause) {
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
