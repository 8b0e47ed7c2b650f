// The exchange's bans: a 418 or 429 with Retry-After keeps every request away from that API
// (pings included) until it has passed; what the terminal asks of it fails at once with the
// exchange's text and when the ban ends; the other APIs go on serving.
#include <regex>

#include "tests/faults/fault_fixture.h"

namespace faults {
namespace {

struct BanCase {
  const char* api;       // as /_sim/ban names it
  int status;            // 418 banned, 429 limit broken
  const char* pathHead;  // the REST paths of that API, as the journal shows them
  const char* otherHead;
  const char* query;  // a query of that API
  const char* queryFailure;
  const char* queryAnswer;  // its answer once the ban is over
  const char* ping;
  const char* order;  // an order batch of one line for that API
  const char* otherQuery;
  const char* otherAnswer;
};

const BanCase kCases[] = {
    {"spot", 418, "\"path\":\"/", "\"path\":\"/fapi/", "SPOTACT",
     "CTP#MSG=error in getspotaccount<APIError> code=-1003, msg=Way too much request weight used; "
     "IP banned until ",
     "CTP#SpotACCOUNT=", "SPOTPING", "CTP#Order=S,BTCUSDT,KD,0.001,7,spot", "FUTUREACT",
     "CTP#FutureAccount="},
    {"futures", 429, "\"path\":\"/fapi/", "\"path\":\"/api/", "FUTUREACT",
     "CTP#MSG=error in getfutureaccount<APIError> code=-1003, msg=Too much request weight used",
     "CTP#FutureAccount=", "FUTUREPING", "CTP#Order=F,BTCUSDT,KD,0.003,8,futures", "SPOTACT",
     "CTP#SpotACCOUNT="},
};

// Requests in the journal whose path begins so ("\"path\":\"/" with the spot API's own
// prefixes sorted out by the caller).
size_t requestsOf(const std::string& journal, const std::string& head, bool spot) {
  size_t n = 0;
  for (size_t at = journal.find(head); at != std::string::npos; at = journal.find(head, at + 1)) {
    const std::string path = journal.substr(at + 8, 6);
    if (!spot || path.rfind("/api/", 0) == 0 || path.rfind("/sapi/", 0) == 0) ++n;
  }
  return n;
}

TEST_F(VexilFaultTest, BanKeepsEveryRequestAwayFromItsApiUntilRetryAfter) {
  startAll();
  for (const BanCase& c : kCases) {
    SCOPED_TRACE(c.api);
    const bool spot = std::string(c.api) == "spot";
    exsim_->control("POST", "/_sim/ban",
                    std::string("{\"api\":\"") + c.api +
                        "\",\"status\":" + std::to_string(c.status) + ",\"seconds\":15}");
    // The first request meets the ban and learns how long it lasts.
    size_t from = mark();
    terminal_->sendCommand(c.query);
    auto first = await("CTP#MSG=", from);
    ASSERT_TRUE(first) << vexil_->stdoutText();
    EXPECT_EQ(first->rfind(c.queryFailure, 0), 0u) << *first;
    ASSERT_TRUE(
        vexil_->waitForOutput(std::string("the exchange bans the ") + c.api + " API until", 10s))
        << vexil_->stdoutText();

    // During the ban: the query, the ping and an order line go nowhere and fail at once with
    // the ban's text; the other API still answers.
    exsim_->control("POST", "/_sim/journal/clear");
    from = mark();
    terminal_->queueOrderBatch(c.order);
    terminal_->sendCommand(c.ping);
    terminal_->sendCommand(c.query);
    terminal_->sendCommand(c.otherQuery);
    ASSERT_TRUE(await(c.otherAnswer, from)) << vexil_->stdoutText();
    ASSERT_TRUE(await(std::string(c.order).substr(10, 1) == "S" ? "CTP#orderfinished=7,spot"
                                                                : "CTP#orderfinished=8,futures",
                      from));
    const std::regex refused(R"(.* \(not sent: banned until \d\d:\d\d:\d\d UTC\)$)");
    size_t refusedReplies = 0;
    bool queryRefused = false;
    const auto messages = terminal_->messages();
    for (size_t i = from; i < messages.size(); ++i) {
      const std::string& m = messages[i];
      if (!std::regex_match(m, refused)) continue;
      ++refusedReplies;
      EXPECT_NE(m.find("code=-1003"), std::string::npos) << m;
      queryRefused |= m.rfind(std::string(c.queryFailure).substr(0, 30), 0) == 0;
    }
    EXPECT_TRUE(queryRefused);
    EXPECT_GE(refusedReplies, 2u);  // the query and the order line at least
    const std::string during = exsim_->journal();
    EXPECT_EQ(requestsOf(during, c.pathHead, spot), 0u) << during;
    EXPECT_GE(requestsOf(during, c.otherHead, false), 1u) << during;

    // Once Retry-After has passed, the API is used again.
    ASSERT_TRUE(waitUntil(
        [&] {
          const size_t at = mark();
          terminal_->sendCommand(c.query);
          auto reply = await(std::string(c.queryAnswer), at, 5s);
          return reply.has_value();
        },
        60s, 500ms))
        << vexil_->stdoutText();
    EXPECT_GE(requestsOf(exsim_->journal(), c.pathHead, spot), 1u);
  }
  expectStillServing();
}

}  // namespace
}  // namespace faults
