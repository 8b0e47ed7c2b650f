// The exchange's bans: a 418 or 429 with Retry-After keeps every request away from where the
// ban applies (pings included) until it has passed: the spot API, the futures and delivery
// APIs together, or a single /sapi endpoint; what the terminal asks of it fails at once with
// the exchange's text and when the ban ends; the rest goes on serving.
#include <regex>

#include "tests/faults/fault_fixture.h"

namespace faults {
namespace {

struct BanCase {
  const char* ban;         // the /_sim/ban request's body
  const char* notice;      // the start of vexil's log line on the ban
  const char* bannedPath;  // the journal's paths held back begin so
  const char* query;       // a query held back
  const char* queryFailure;
  const char* queryAnswer;  // its answer once the ban is over
  // Held back too (nullptr: none): the limit's other API, a ping, an order batch of one line.
  const char* siblingQuery;
  const char* siblingFailure;
  const char* siblingPath;
  const char* ping;
  const char* order;
  const char* orderFinished;
  // Still served: a query of another API or endpoint, its answer and its path.
  const char* otherQuery;
  const char* otherAnswer;
  const char* otherPath;
};

const BanCase kCases[] = {
    // A 418 bans the whole spot API, /api and /sapi.
    {R"({"api":"spot","status":418,"seconds":15})", "the exchange bans the spot API until",
     "\"path\":\"/api/", "SPOTACT",
     "CTP#MSG=error in getspotaccount<APIError> code=-1003, msg=Way too much request weight used; "
     "IP banned until ",
     "CTP#SpotACCOUNT=", "MARGINACT", "CTP#MSG=error in getmarginaccount<APIError> code=-1003",
     "\"path\":\"/sapi/", "SPOTPING", "CTP#Order=S,BTCUSDT,KD,0.001,7,spot",
     "CTP#orderfinished=7,spot", "FUTUREACT", "CTP#FutureAccount=", "\"path\":\"/fapi/"},
    // USD-M and COIN-M share one limit: a 429 from either holds both back.
    {R"({"api":"delivery","status":429,"seconds":15})",
     "the exchange bans the futures and delivery APIs until", "\"path\":\"/fapi/", "FUTUREACT",
     "CTP#MSG=error in getfutureaccount<APIError> code=-1003, msg=Too much request weight used",
     "CTP#FutureAccount=", "DELEVERYACT",
     "CTP#MSG=error in getdelevery account<APIError> code=-1003", "\"path\":\"/dapi/", "FUTUREPING",
     "CTP#Order=F,BTCUSDT,KD,0.003,8,futures", "CTP#orderfinished=8,futures", "SPOTACT",
     "CTP#SpotACCOUNT=", "\"path\":\"/api/"},
    // A /sapi endpoint is counted on its own: its 429 holds back that path alone; the rest of
    // the spot API, /sapi included, goes on.
    {R"({"path":"/sapi/v1/margin/account","seconds":15})",
     "the exchange holds back GET /sapi/v1/margin/account until",
     "\"path\":\"/sapi/v1/margin/account\"", "MARGINACT",
     "CTP#MSG=error in getmarginaccount<APIError> code=-1003, msg=Too many requests",
     "CTP#MarginACCOUNT=", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "ISOMARGINACT",
     "CTP#IsoMarginACCOUNT=", "\"path\":\"/sapi/v1/margin/isolated/account\""},
};

// Requests in the journal whose path begins so.
size_t requestsOf(const std::string& journal, const std::string& head) {
  size_t n = 0;
  for (size_t at = journal.find(head); at != std::string::npos; at = journal.find(head, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(VexilFaultTest, BanKeepsEveryRequestAwayFromItsScopeUntilRetryAfter) {
  startAll();
  for (const BanCase& c : kCases) {
    SCOPED_TRACE(c.ban);
    exsim_->control("POST", "/_sim/ban", c.ban);
    // The first request meets the ban and learns how long it lasts.
    size_t from = mark();
    terminal_->sendCommand(c.query);
    auto first = await("CTP#MSG=", from);
    ASSERT_TRUE(first) << vexil_->stdoutText();
    EXPECT_EQ(first->rfind(c.queryFailure, 0), 0u) << *first;
    ASSERT_TRUE(vexil_->waitForOutput(c.notice, 10s)) << vexil_->stdoutText();

    // During the ban: what the ban covers goes nowhere and fails at once with the ban's text;
    // what it does not cover still answers.
    exsim_->control("POST", "/_sim/journal/clear");
    from = mark();
    if (c.order) terminal_->queueOrderBatch(c.order);
    if (c.ping) terminal_->sendCommand(c.ping);
    if (c.siblingQuery) terminal_->sendCommand(c.siblingQuery);
    terminal_->sendCommand(c.query);
    terminal_->sendCommand(c.otherQuery);
    ASSERT_TRUE(await(c.otherAnswer, from)) << vexil_->stdoutText();
    if (c.orderFinished) {
      ASSERT_TRUE(await(c.orderFinished, from));
    }
    const std::regex refused(R"(.* \(not sent: banned until \d\d:\d\d:\d\d UTC\)$)");
    size_t refusedReplies = 0;
    bool queryRefused = false;
    bool siblingRefused = false;
    ASSERT_TRUE(waitUntil(
        [&] {
          refusedReplies = 0;
          const auto messages = terminal_->messages();
          for (size_t i = from; i < messages.size(); ++i) {
            const std::string& m = messages[i];
            if (!std::regex_match(m, refused)) continue;
            ++refusedReplies;
            EXPECT_NE(m.find("code=-1003"), std::string::npos) << m;
            queryRefused |= m.rfind(std::string(c.queryFailure).substr(0, 30), 0) == 0;
            siblingRefused |= c.siblingFailure != nullptr && m.rfind(c.siblingFailure, 0) == 0;
          }
          return queryRefused && (c.siblingFailure == nullptr || siblingRefused);
        },
        10s))
        << vexil_->stdoutText();
    // The query, and where they are held back too the sibling and the order line.
    EXPECT_GE(refusedReplies, c.order ? 3u : 1u);
    const std::string during = exsim_->journal();
    EXPECT_EQ(requestsOf(during, c.bannedPath), 0u) << during;
    if (c.siblingPath) {
      EXPECT_EQ(requestsOf(during, c.siblingPath), 0u) << during;
    }
    EXPECT_GE(requestsOf(during, c.otherPath), 1u) << during;

    // Once Retry-After has passed, what was held back is used again.
    ASSERT_TRUE(waitUntil(
        [&] {
          const size_t at = mark();
          terminal_->sendCommand(c.query);
          auto reply = await(std::string(c.queryAnswer), at, 5s);
          return reply.has_value();
        },
        60s, 500ms))
        << vexil_->stdoutText();
    EXPECT_GE(requestsOf(exsim_->journal(), c.bannedPath), 1u);
  }
  expectStillServing();
}

}  // namespace
}  // namespace faults
