// config.ini: [config] apikey/secretkey, the optional [endpoints] section, the optional
// [orders] broker tags and fast poll interval and the optional [streams] connection budget
// and streams per connection.
// Read once at start-up.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "bridge/core/stream_limits.h"
#include "bridge/exchange/endpoints.h"
#include "common/result.h"

namespace qex {

struct VexilConfig {
  std::string apikey;
  std::string secretkey;
  exchange::Endpoints endpoints;
  std::string spotBrokerTag;     // empty: the built-in default
  std::string futuresBrokerTag;  // empty: the built-in default
  // Stream connection attempts per family in any 5 minutes ([streams] connect_budget).
  int connectBudget = 250;
  // Why a given connect_budget was refused (the default then stays); empty when it was not.
  std::string connectBudgetRefusal;
  // Streams on one stream connection ([streams] per_connection, 1 to 1024).
  int perConnection = kPerConnectionDefault;
  // Why a given per_connection was refused (the default then stays); empty when it was not.
  std::string perConnectionRefusal;
  // [orders] fast_poll_ms: 0 (absent, empty or 0) keeps the terminal's pacing of order
  // polls; 5 to 1000 turns on the fast order mode. Any other value is refused: the interval
  // stays 0 and fastPollError says why, for the log.
  std::chrono::milliseconds fastPoll{0};
  std::string fastPollError;
};

// The fast order mode's limits, in milliseconds.
inline constexpr int kFastPollMin = 5;
inline constexpr int kFastPollMax = 1000;

// Fails with the reader's text when the file cannot be opened or parsed, and with a line
// naming the value when [endpoints] environment= is neither empty nor "demo". The endpoints
// are the environment's addresses, each replaced by its explicit key where one is given.
Result<VexilConfig> readConfig(const std::string& path);

// config.ini's text with `name` of section [config] set to value, every other byte as it
// was: byte-order mark, comments, other lines and each line's own line end. The last line
// of that name is the one the reader takes, so that one changes (an inline comment on it is
// kept). Without such a line it goes right below the [config] header; without the section,
// "[config]" with empty apikey= and secretkey= lines and this one is added at the end. Added
// lines take the line end of the file's first line, or lineEnd in a file without one.
std::string withConfigValue(std::string_view text, std::string_view name, std::string_view value,
                            std::string_view lineEnd);

}  // namespace qex
