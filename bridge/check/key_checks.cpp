#include "bridge/check/key_checks.h"

#include <simdjson.h>

#include <array>
#include <optional>
#include <string>

namespace qex::check {
namespace {

constexpr const char* kPermissionsRow = "key permissions";
constexpr const char* kPositionModeRow = "hedge mode";

// The permissions vexil needs, by the field GET /sapi/v1/account/apiRestrictions names them
// with, and what the terminal will see refused without each.
struct Permission {
  std::string_view field;
  std::string_view what;
  std::string_view refused;
  std::optional<bool> KeyFindings::*finding;  // null: no market's verdict depends on it
};
const Permission kPermissions[] = {
    {"enableSpotAndMarginTrading", "spot and margin trading", "S, CM and IM orders will be refused",
     &KeyFindings::spotAndMarginTrading},
    // A key made before the futures account was opened lacks it too.
    {"enableFutures", "futures", "F and D orders, FUTUREACT and DELEVERYACT will be refused",
     &KeyFindings::futures},
    {"permitsUniversalTransfer", "universal transfer",
     "CROSSMARGIN2SPOTDUST and ISOMARGIN2SPOTDUST will be refused", nullptr},
};

// A boolean field of a JSON object; nullopt when absent or of another type.
std::optional<bool> flag(const simdjson::dom::object& object, std::string_view field) {
  bool value = false;
  if (object[field].get_bool().get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

std::optional<simdjson::dom::object> objectOf(simdjson::dom::parser& parser,
                                              const std::string& body) {
  simdjson::dom::object object;
  if (parser.parse(body).get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  return object;
}

Row unreadable(const char* row, std::string detail) {
  return {row, Verdict::Warn, std::move(detail),
          "not read; the rows above show whether the key and the address are accepted"};
}

Row ask(const KeyCheck& check, const exchange::Client& client, KeyFindings& findings) {
  exchange::Request request;
  request.path = std::string(check.path);
  request.auth = exchange::Auth::Signed;
  const auto answer = client.call(request);
  Row row = check.from(answer, &findings);
  if (!answer) row.cause = failureCause(answer.error(), client.baseUrl());
  return row;
}

constexpr std::array<KeyCheck, 2> kKeyChecks{{
    {kPermissionsRow, Family::Spot, "/sapi/v1/account/apiRestrictions", ask, permissionsRowFrom},
    // Since 2026-06-30 one setting covers USD-M and COIN-M: the USD-M answer tells both.
    {kPositionModeRow, Family::Futures, "/fapi/v1/positionSide/dual", ask, positionModeRowFrom},
}};

}  // namespace

std::span<const KeyCheck> keyChecks() {
  return kKeyChecks;
}

Row permissionsRowFrom(const Result<std::string>& answer, KeyFindings* findings) {
  if (!answer) return unreadable(kPermissionsRow, answer.error());
  simdjson::dom::parser parser;
  const auto object = objectOf(parser, *answer);
  if (!object) return unreadable(kPermissionsRow, "the answer is not the key's permissions");
  std::string lacking;
  std::string unknown;
  for (const Permission& p : kPermissions) {
    const std::optional<bool> given = flag(*object, p.field);
    if (findings != nullptr && p.finding != nullptr) findings->*p.finding = given;
    std::string& list = !given ? unknown : lacking;
    if (given && *given) continue;
    if (!list.empty()) list += "; ";
    list += std::string(p.what) + (given ? " (" + std::string(p.refused) + ")" : "");
  }
  const bool mayWithdraw = flag(*object, "enableWithdrawals").value_or(false);
  Row row{kPermissionsRow, Verdict::Pass, "", ""};
  std::string hint;
  if (!lacking.empty()) {
    row.detail = "lacks " + lacking;
    hint =
        "enable the missing permissions for this key on the exchange's API management page "
        "(a key made before the futures account was opened needs renewing)";
  }
  if (!unknown.empty()) {
    row.detail +=
        std::string(row.detail.empty() ? "" : "; ") + "the answer does not say: " + unknown;
  }
  if (mayWithdraw) {
    row.detail += std::string(row.detail.empty() ? "" : "; ") +
                  "may withdraw: vexil never withdraws, and with this key a stolen config.ini "
                  "can empty the account";
    hint += std::string(hint.empty() ? "" : "; ") +
            "turn withdrawals off for this key on the exchange's API management page";
  }
  if (row.detail.empty()) {
    row.detail = "trading, futures and universal transfer permitted; withdrawals off";
    return row;
  }
  row.verdict = Verdict::Warn;
  row.hint =
      hint.empty() ? "read the key's permissions on the exchange's API management page" : hint;
  return row;
}

Row positionModeRowFrom(const Result<std::string>& answer, KeyFindings* findings) {
  if (!answer) return unreadable(kPositionModeRow, answer.error());
  simdjson::dom::parser parser;
  const auto object = objectOf(parser, *answer);
  const std::optional<bool> hedge =
      object ? flag(*object, "dualSidePosition") : std::optional<bool>();
  if (findings != nullptr) findings->hedgeMode = hedge;
  if (!hedge) return unreadable(kPositionModeRow, "the answer does not name the position mode");
  if (*hedge) {
    return {kPositionModeRow, Verdict::Pass, "hedge mode (dualSidePosition true)", ""};
  }
  return {kPositionModeRow, Verdict::Warn,
          "one-way mode (dualSidePosition false): every F and D order sends positionSide LONG "
          "or SHORT and will be refused with -4061",
          "switch the futures position mode to hedge mode at the exchange (it needs no open "
          "position or order; one setting covers USD-M and COIN-M)"};
}

}  // namespace qex::check
