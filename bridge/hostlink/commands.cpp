#include "bridge/hostlink/commands.h"

#include <array>
#include <chrono>
#include <thread>

#include "bridge/hostlink/log.h"
#include "bridge/hostlink/state.h"
#include "bridge/hostlink/terminal_link.h"
#include "bridge/hostlink/weight.h"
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

Operation whole(std::string (*op)(const Fields&)) {
  return op;
}

const std::array<CommandRow, 15>& rows() {
  static const std::array<CommandRow, 15> table{{
      {"KLINE", 5, whole(GetKline)},
      {"PAIRS", 1, whole(GetAllpairs)},
      {"PRICE", 2, whole(GetTickerPrice)},
      {"FILTER", 2, whole(GetFilter)},
      {"WALLET", 2, whole(GetWallet)},
      {"SPOTACT", 1, whole(GetSpotAccount)},
      {"MARGINACT", 1, whole(GetMarginAccount)},
      {"ISOMARGINACT", 1, whole(GetISOMarginAccount)},
      {"FUTUREACT", 1, whole(GetFutureAccount)},
      {"DELEVERYACT", 1, whole(GetDeleveryAccount)},
      {"WSKLINE", 2, [](const Fields& f) { return wsklines(f[1]); }},
      {"WSPRICE", 2, [](const Fields& f) { return wsprice(f[1]); }},
      {"SPOT2BNBDUST", 2, [](const Fields& f) { return dust2bnb(f[1]); }},
      {"ISOMARGIN2SPOTDUST", 4, [](const Fields& f) { return IsoMargin2Spot(f[1], f[2], f[3]); }},
      {"CROSSMARGIN2SPOTDUST", 3, [](const Fields& f) { return CrsMargin2Spot(f[1], f[2]); }},
  }};
  return table;
}

struct PingRow {
  std::string_view word;
  std::shared_ptr<exchange::Client>* client;
  const char* path;
};

const std::array<PingRow, 3> kPings{{
    {"SPOTPING", &Spotclient, "/api/v3/ping"},
    {"FUTUREPING", &Futureclient, "/fapi/v1/ping"},
    {"DELEVERYPING", &Deleveryclient, "/dapi/v1/ping"},
}};

constexpr std::size_t kReplyLogCut = 500;

}  // namespace

std::span<const CommandRow> commandTable() {
  return rows();
}

std::string dispatchCommand(const std::string& text) {
  const Fields fields = splitAll(text, ',');
  for (const auto& ping : kPings) {
    if (fields[0] == ping.word) {
      if (auto client = *ping.client) {
        exchange::Request req;
        req.path = ping.path;
        (void)client->call(req);  // a failed ping is ignored
      }
      return {};
    }
  }
  if (WUSED.load() >= kWeightGate) return {};
  for (const auto& row : rows()) {
    if (fields[0] == row.word) {
      if (fields.size() < row.minFields) return {};
      return row.operation(fields);
    }
  }
  return {};
}

void doTask(const std::function<void(std::chrono::milliseconds)>& pause) {
  for (int slot = 0; slot < 5; ++slot) {
    if (pause) {
      pause(std::chrono::milliseconds(10));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto text = cmdq.tryTake();
    if (!text) continue;
    VLOG("cmd from host is:", *text);
    const std::string reply = dispatchCommand(*text);
    if (reply.empty()) continue;
    VLOG(std::string_view(reply).substr(0, kReplyLogCut));
    sendmsg2qexo(reply);
  }
}

}  // namespace qex
