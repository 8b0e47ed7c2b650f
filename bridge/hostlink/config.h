// config.ini: [config] apikey/secretkey, the optional [endpoints] section and the optional
// [orders] broker tags and fast poll interval. Read once at start-up.
#pragma once

#include <chrono>
#include <string>

#include "bridge/exchange/endpoints.h"
#include "common/result.h"

namespace qex {

struct VexilConfig {
  std::string apikey;
  std::string secretkey;
  exchange::Endpoints endpoints;
  std::string spotBrokerTag;     // empty: the built-in default
  std::string futuresBrokerTag;  // empty: the built-in default
  // [orders] fast_poll_ms: 0 (absent, empty or 0) keeps the terminal's pacing of order
  // polls; 5 to 1000 turns on the fast order mode. Any other value is refused: the interval
  // stays 0 and fastPollError says why, for the log.
  std::chrono::milliseconds fastPoll{0};
  std::string fastPollError;
};

// The fast order mode's limits, in milliseconds.
inline constexpr int kFastPollMin = 5;
inline constexpr int kFastPollMax = 1000;

// Fails with the reader's text when the file cannot be opened or parsed.
Result<VexilConfig> readConfig(const std::string& path);

}  // namespace qex
