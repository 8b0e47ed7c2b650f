// config.ini: [config] apikey/secretkey, the optional [endpoints] section, the optional
// [orders] broker tags and the optional [streams] connection budget. Read once at start-up.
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
  // Stream connection attempts per family in any 5 minutes ([streams] connect_budget).
  int connectBudget = 250;
  // Why a given connect_budget was refused (the default then stays); empty when it was not.
  std::string connectBudgetRefusal;
};

// Fails with the reader's text when the file cannot be opened or parsed.
Result<VexilConfig> readConfig(const std::string& path);

}  // namespace qex
