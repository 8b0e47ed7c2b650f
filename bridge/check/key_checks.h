// The rows of `vexil --check` on what the API key may do and how the futures account is set:
// the key's permissions and the position mode. Both only warn: a missing permission or
// one-way mode makes some commands fail, never the bridge as a whole.
#pragma once

#include <span>
#include <string_view>

#include "bridge/check/check.h"
#include "bridge/core/markets.h"
#include "bridge/exchange/client.h"

namespace qex::check {

struct KeyCheck {
  const char* row;  // "key permissions"
  Family family;    // whose client asks
  std::string_view path;
  Row (*run)(const KeyCheck& check, const exchange::Client& client);
};

// In the order the table shows them.
std::span<const KeyCheck> keyChecks();

// The rows as read from an answer (the body of a success, or the error text of a failure).
Row permissionsRowFrom(const Result<std::string>& answer);
Row positionModeRowFrom(const Result<std::string>& answer);

}  // namespace qex::check
