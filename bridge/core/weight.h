// The weight transport: every REST answer reports the exchange's request weight to the
// terminal and sets WUSED, which gates the query commands.
#pragma once

#include <string>

#include "bridge/core/context.h"
#include "bridge/exchange/client.h"

namespace qex {

inline constexpr int64_t kWeightGate = 1000;

// What one answer's weight header does: sends "CTP#WEIGHTUSED=<value>" when the value is
// not empty, and sets WUSED to the value as a decimal integer (0 when missing or not one).
void noteWeight(Context& ctx, bool present, const std::string& value);

// Installs noteWeight as the observer of every answer of the shared HTTP client; the
// context must outlive the client's calls.
void installWeightTransport(Context& ctx, exchange::HttpClient& http);

}  // namespace qex
