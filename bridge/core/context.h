// What every part of vexil shares while it runs: the queues from the window, the weight gates,
// the local zone's offset, the exchange clients, the endpoints and the port to the terminal.
// A module's own state (the filter cache, the order settings, the stream budgets) lives in
// an object of that module, made beside this one. Start-up owns one; the scheduler, the
// operations and the stream tasks are handed it. A test builds its own, so tests may run
// side by side in one process.
//
// Always made by std::make_shared: a stream task keeps the context alive for as long as it
// runs (shared_from_this).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/core/circular_queue.h"
#include "bridge/core/markets.h"
#include "bridge/core/terminal_port.h"
#include "bridge/core/weight.h"
#include "bridge/exchange/client.h"
#include "bridge/exchange/endpoints.h"

namespace qex {

struct Context : std::enable_shared_from_this<Context> {
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Query commands and order batches from the terminal; capacity 100 (99 texts) each.
  CircularQueue cmdq{100};
  CircularQueue cmdOrderQ{100};

  // The request weight the exchange reports, one counter per limit it keeps; the query
  // commands meet their gates (weight.h).
  UsedWeights usedWeights;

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

  // Sends one text to the terminal, from any thread.
  void sendmsg2qexo(std::string_view text) const { terminal->send(text); }

  // The family's exchange client (may be empty).
  const std::shared_ptr<exchange::Client>& client(Family family) const {
    return this->*familyRow(family).client;
  }
};

}  // namespace qex
