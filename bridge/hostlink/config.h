// config.ini: [config] apikey/secretkey, the optional [endpoints] section and the optional
// [orders] broker tags. Read once at start-up.
#pragma once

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
};

// Fails with the reader's text when the file cannot be opened or parsed.
Result<VexilConfig> readConfig(const std::string& path);

}  // namespace qex
