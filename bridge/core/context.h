// What vexil's parts share while it runs: the queues from the window, the weight gate, the
// exchange clients, the endpoints, the port to the terminal and the caches and settings of
// the operations. Start-up owns one; the scheduler, the operations and the stream tasks are
// handed it. A test builds its own, so tests may run side by side in one process.
//
// Always made by std::make_shared: a stream task keeps the context alive for as long as it
// runs (shared_from_this).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/core/circular_queue.h"
#include "bridge/core/connect_budget.h"
#include "bridge/core/markets.h"
#include "bridge/core/terminal_port.h"
#include "bridge/exchange/client.h"
#include "bridge/exchange/endpoints.h"

namespace qex {

// What a filter record needs of one symbol's trading rules; the rest of the exchange
// information is not kept.
struct SymbolFilter {
  std::string symbol;
  std::string baseAsset;
  std::string quoteAsset;
  int64_t contractSize = 0;
  std::string maxQty, minQty, stepSize;
  std::string notionalMax, notionalMin;  // fields 5 and 6 as the market reads them
};

struct Context : std::enable_shared_from_this<Context> {
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Query commands and order batches from the terminal; capacity 100 (99 texts) each.
  CircularQueue cmdq{100};
  CircularQueue cmdOrderQ{100};

  // Request weight from the last REST answer of any market; queries run while below 1000.
  std::atomic<int64_t> WUSED{0};

  // The local zone's offset east of UTC in seconds; written once at start-up.
  int64_t timezone_offset = 0;

  // The three exchange clients, one per family; empty until start-up (or a test) sets them.
  std::shared_ptr<exchange::Client> Spotclient;
  std::shared_ptr<exchange::Client> Futureclient;
  std::shared_ptr<exchange::Client> Deleveryclient;

  // The configured endpoints (the stream bases and the extra trusted authorities).
  exchange::Endpoints endpoints;

  // Where texts for the terminal go; never null.
  std::shared_ptr<TerminalPort> terminal = std::make_shared<NoTerminal>();

  // Broker tags of client order ids, already checked; empty: the built-in default.
  std::string spotBrokerTag;
  std::string futuresBrokerTag;

  // Each family's trading rules, fetched on first use and kept for the life of the process.
  // Only the scheduler's thread (the query commands) touches them.
  std::array<std::optional<std::vector<SymbolFilter>>, kFamilyCount> symbolFilters;

  // How often a stream checks that the exchange still pings it (600 s in the product; tests
  // shorten it), and how many stream tasks run.
  std::atomic<int64_t> streamKeepAliveMs{600000};
  std::atomic<int> streamTasks{0};

  // When an order whose outcome is unknown is looked up, counted from the failure (about 1 s,
  // 3 s and 6 s: an order just placed may not be visible at once). In-process tests shorten
  // them; only the scheduler's thread reads them.
  std::array<std::chrono::milliseconds, 3> orderLookupAt{std::chrono::milliseconds(1000),
                                                         std::chrono::milliseconds(3000),
                                                         std::chrono::milliseconds(6000)};
  // Stream connection attempts each family may start in a rolling window ([streams]
  // connect_budget); shared by its price and kline streams.
  std::array<ConnectBudget, kFamilyCount> connectBudgets;
  ConnectBudget& connectBudget(Family family) {
    return connectBudgets[static_cast<std::size_t>(family)];
  }

  // Sends one text to the terminal, from any thread.
  void sendmsg2qexo(std::string_view text) const { terminal->send(text); }

  // The family's exchange client (may be empty).
  const std::shared_ptr<exchange::Client>& client(Family family) const {
    return this->*familyRow(family).client;
  }
};

}  // namespace qex
