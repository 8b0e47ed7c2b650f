// The --check rows on the key's permissions and the position mode, read from answers: the
// exchange's documented samples, every permission's absence on its own, and answers that do
// not say. Each row warns at most; it never fails.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bridge/check/key_checks.h"

namespace qex::check {
namespace {

std::string sample(const std::string& name) {
  std::ifstream in(std::string(QEX_EXCHANGE_SAMPLES) + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

std::string permissions(bool trading, bool futures, bool transfer, bool withdrawals) {
  const auto flag = [](bool on) { return on ? "true" : "false"; };
  return std::string(R"({"ipRestrict":true,"enableReading":true,"enableSpotAndMarginTrading":)") +
         flag(trading) + R"(,"enableFutures":)" + flag(futures) +
         R"(,"permitsUniversalTransfer":)" + flag(transfer) + R"(,"enableWithdrawals":)" +
         flag(withdrawals) + "}";
}

TEST(KeyChecks, PermissionsRowNamesWhatWillBeRefused) {
  struct Case {
    const char* name;
    Result<std::string> answer;
    Verdict verdict;
    const char* detail;  // a piece of it
    const char* hint;    // a piece of it; "" for none
  } cases[] = {
      {"all given", permissions(true, true, true, false), Verdict::Pass,
       "trading, futures and universal transfer permitted; withdrawals off", ""},
      {"no trading", permissions(false, true, true, false), Verdict::Warn,
       "lacks spot and margin trading (S, CM and IM orders will be refused)",
       "enable the missing permissions"},
      {"no futures", permissions(true, false, true, false), Verdict::Warn,
       "lacks futures (F and D orders, FUTUREACT and DELEVERYACT will be refused)",
       "needs renewing"},
      {"no transfer", permissions(true, true, false, false), Verdict::Warn,
       "lacks universal transfer (CROSSMARGIN2SPOTDUST and ISOMARGIN2SPOTDUST will be refused)",
       "enable the missing permissions"},
      {"may withdraw", permissions(true, true, true, true), Verdict::Warn,
       "may withdraw: vexil never withdraws, and with this key a stolen config.ini can empty the "
       "account",
       "turn withdrawals off"},
      {"the exchange's sample", sample("sapi_v1_account_apiRestrictions.json"), Verdict::Warn,
       "lacks spot and margin trading (S, CM and IM orders will be refused); futures", ""},
      {"fields missing", std::string(R"({"enableFutures":true,"enableSpotAndMarginTrading":1})"),
       Verdict::Warn, "the answer does not say: spot and margin trading; universal transfer", ""},
      {"not an object", std::string("[]"), Verdict::Warn, "not the key's permissions", "not read"},
      {"refused", Result<std::string>(fail("<APIError> code=-2015, msg=Invalid API-key")),
       Verdict::Warn, "code=-2015", "not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Row row = permissionsRowFrom(c.answer);
    EXPECT_EQ(row.name, "key permissions");
    EXPECT_EQ(row.verdict, c.verdict);
    EXPECT_NE(row.detail.find(c.detail), std::string::npos) << row.detail;
    if (*c.hint != '\0') {
      EXPECT_NE(row.hint.find(c.hint), std::string::npos) << row.hint;
    }
    if (c.verdict == Verdict::Pass) {
      EXPECT_EQ(row.hint, "");
    }
  }
}

TEST(KeyChecks, PositionModeRowWarnsOfOneWayMode) {
  struct Case {
    const char* name;
    Result<std::string> answer;
    Verdict verdict;
    const char* detail;
  } cases[] = {
      {"the exchange's sample", sample("fapi_v1_positionSide_dual.json"), Verdict::Pass,
       "hedge mode (dualSidePosition true)"},
      {"one-way", std::string(R"({"dualSidePosition":false})"), Verdict::Warn,
       "will be refused with -4061"},
      {"a text, not a boolean", std::string(R"({"dualSidePosition":"true"})"), Verdict::Warn,
       "does not name the position mode"},
      {"not JSON", std::string("<html>"), Verdict::Warn, "does not name the position mode"},
      {"refused", Result<std::string>(fail("Couldn't connect to server")), Verdict::Warn,
       "Couldn't connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Row row = positionModeRowFrom(c.answer);
    EXPECT_EQ(row.name, "hedge mode");
    EXPECT_EQ(row.verdict, c.verdict);
    EXPECT_NE(row.detail.find(c.detail), std::string::npos) << row.detail;
  }
}

}  // namespace
}  // namespace qex::check
