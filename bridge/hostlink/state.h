// Process-wide values of vexil, set during start-up before the window exists and shared
// by the scheduler, the operations and the stream tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "bridge/exchange/client.h"
#include "bridge/exchange/endpoints.h"
#include "bridge/hostlink/circular_queue.h"

namespace qex {

// Query commands and order batches from the terminal; capacity 100 (99 texts) each.
extern CircularQueue cmdq;
extern CircularQueue cmdOrderQ;

// Request weight from the last REST answer of any market; queries run while below 1000.
extern std::atomic<int64_t> WUSED;

// The local zone's offset east of UTC in seconds; written once at start-up.
extern int64_t timezone_offset;

// The three exchange clients, created at start-up before the scheduler runs.
extern std::shared_ptr<exchange::Client> Spotclient;
extern std::shared_ptr<exchange::Client> Futureclient;
extern std::shared_ptr<exchange::Client> Deleveryclient;

// The configured endpoints (the stream bases and the extra trusted authorities).
extern exchange::Endpoints endpoints;

}  // namespace qex
