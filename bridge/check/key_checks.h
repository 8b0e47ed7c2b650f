// The rows of `vexil --check` on what the API key may do and how the futures account is set:
// the key's permissions and the position mode. Both only warn: a missing permission or
// one-way mode makes some commands fail, never the bridge as a whole.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "bridge/check/check.h"
#include "bridge/core/markets.h"
#include "bridge/exchange/client.h"

namespace qex::check {

// What the rows read, for the verdict per market; nullopt where not read.
struct KeyFindings {
  std::optional<bool> spotAndMarginTrading;  // enableSpotAndMarginTrading
  std::optional<bool> futures;               // enableFutures
  std::optional<bool> hedgeMode;             // dualSidePosition
};

struct KeyCheck {
  const char* row;  // "key permissions"
  Family family;    // whose client asks
  std::string_view path;
  Row (*run)(const KeyCheck& check, const exchange::Client& client, KeyFindings& findings);
  // The row as read from the answer (run asks, then reads with this).
  Row (*from)(const Result<std::string>& answer, KeyFindings* findings);
};

// In the order the table shows them.
std::span<const KeyCheck> keyChecks();

// The rows as read from an answer (the body of a success, or the error text of a failure),
// with what they read put into findings when one is given.
Row permissionsRowFrom(const Result<std::string>& answer, KeyFindings* findings = nullptr);
Row positionModeRowFrom(const Result<std::string>& answer, KeyFindings* findings = nullptr);

}  // namespace qex::check
