// The real vexil between the exchange simulator and a terminal stand-in: an order whose
// outcome is unknown (the exchange took it, then the answer was lost, was a 5XX, said -1007,
// or came after the 30-second limit) is looked up by its client order id on the real
// schedule and reported with the exchange's own id; an order the exchange never took is
// reported failed; a look-up that keeps failing reports the unknown outcome. No order is ever
// sent twice.
#include <simdjson.h>

#include <regex>

#include "tests/faults/fault_fixture.h"

namespace faults {
namespace {

struct Request {
  std::string method, path;
};

class OrderOutcomeTest : public VexilFaultTest {
 protected:
  // Queues one order line and returns its result text (what follows "CTP#MSG="), once the
  // finished notice and the snapshot have followed it.
  std::string placeLine(const std::string& line, const std::string& snapshotKey,
                        std::chrono::seconds limit = 60s) {
    const size_t from = mark();
    terminal_->queueOrderBatch("CTP#Order=" + line);
    auto msg = await("CTP#MSG=", from, limit);
    if (!msg) {
      ADD_FAILURE() << "no result for " << line << "\n" << vexil_->stdoutText();
      return {};
    }
    EXPECT_TRUE(await("CTP#orderfinished=", from, 30s));
    EXPECT_TRUE(await(snapshotKey, from, 30s)) << snapshotKey;
    return msg->substr(8);
  }

  std::vector<PlacedOrder> placed() { return placedOrders(*exsim_); }

  size_t requests(const std::string& method, const std::string& path) {
    simdjson::dom::parser parser;
    const std::string text = exsim_->journal();
    simdjson::dom::array items;
    EXPECT_EQ(parser.parse(text).get(items), simdjson::SUCCESS) << text;
    size_t n = 0;
    for (auto item : items) {
      std::string_view m, p;
      if (item["method"].get(m) == simdjson::SUCCESS && item["path"].get(p) == simdjson::SUCCESS)
        n += m == method && p == path;
    }
    return n;
  }
};

struct Family {
  const char* line;
  const char* path;
  const char* snapshotKey;
  const char* success;  // the success text up to the id
};

const Family kSpot{"S,BTCUSDT,KD,0.001,1,a", "/api/v3/order",
                   "CTP#SpotACCOUNT=", "S_BTCUSDT:Spot 买入成功!OrderID: "};
const Family kCross{"CM,BTCUSDT,KD,*0.001,2,b", "/sapi/v1/margin/order",
                    "CTP#MarginACCOUNT=", "CM_BTCUSDT:Margin 开多成功!OrderID: "};
const Family kIsolated{"IM,BTCUSDT,KK,*0.001,3,c", "/sapi/v1/margin/order",
                       "CTP#IsoMarginACCOUNT=", "IM_BTCUSDT:Margin 开空成功!OrderID: "};
const Family kFutures{"F,BTCUSDT,KD,0.01,4,d", "/fapi/v1/order",
                      "CTP#FutureAccount=", "F_BTCUSDT:开多成功!OrderID: "};
const Family kDelivery{"D,BTCUSD_PERP,KK,1,5,e", "/dapi/v1/order",
                       "CTP#DeleveryAccount=", "D_BTCUSD_PERP:开空成功!OrderID: "};

// Taken, then: the connection reset before any answer (on the warm connection), a 503, and
// -1007 under a 4XX status. Each is found by the look-up and reported with the real id.
class FamilyOutcome : public OrderOutcomeTest {
 protected:
  void run(const Family& f) {
    startAll();
    const std::pair<const char*, const char*> fates[] = {
        {"reset", R"("take":true)"},
        {"respond", R"("take":true,"status":503,"body":"<html>Service Unavailable</html>")"},
        {"respond",
         R"("take":true,"status":408,"body":"{\"code\":-1007,\"msg\":\"Timeout waiting for response from backend server. Send status unknown; execution status unknown.\"}")"},
    };
    for (const auto& [action, extra] : fates) {
      SCOPED_TRACE(std::string(f.line) + " / " + extra);
      exsim_->reset();
      fault(f.path, action, extra);
      const std::string result = placeLine(f.line, f.snapshotKey);
      const auto orders = placed();
      ASSERT_EQ(orders.size(), 1u) << result;
      EXPECT_EQ(result, f.success + std::to_string(orders[0].orderId));
      EXPECT_EQ(requests("POST", f.path), 1u) << "the order was sent again";
      EXPECT_GE(requests("GET", f.path), 1u) << "not looked up";
    }
    expectStillServing();
  }
};

TEST_F(FamilyOutcome, SpotOrderTakenThenLostIsFound) {
  run(kSpot);
}
TEST_F(FamilyOutcome, MarginOrdersTakenThenLostAreFound) {
  run(kCross);
  exsim_->reset();
  // The isolated book is asked with isIsolated=TRUE.
  fault(kIsolated.path, "reset", R"("take":true)");
  const std::string result = placeLine(kIsolated.line, kIsolated.snapshotKey);
  const auto orders = placed();
  ASSERT_EQ(orders.size(), 1u) << result;
  EXPECT_EQ(orders[0].book, "isolated");
  EXPECT_EQ(result, kIsolated.success + std::to_string(orders[0].orderId));
  EXPECT_EQ(requests("POST", kIsolated.path), 1u);
}
TEST_F(FamilyOutcome, FuturesOrderTakenThenLostIsFound) {
  run(kFutures);
}
TEST_F(FamilyOutcome, DeliveryOrderTakenThenLostIsFound) {
  run(kDelivery);
}

// Not taken, then broken: every look-up says the order does not exist, so the line fails
// with its own error. Look-ups that keep failing leave the outcome unknown, in the text.
TEST_F(OrderOutcomeTest, NotTakenFailsAndUnsettledStaysUnknown) {
  startAll();
  fault(kFutures.path, "reset");
  std::string result = placeLine(kFutures.line, kFutures.snapshotKey);
  EXPECT_EQ(result.rfind("开多error: FBTCUSDT", 0), 0u) << result;
  EXPECT_EQ(result.find("outcome unknown"), std::string::npos) << result;
  EXPECT_TRUE(placed().empty());
  EXPECT_EQ(requests("POST", kFutures.path), 1u);
  EXPECT_EQ(requests("GET", kFutures.path), 3u);

  exsim_->reset();
  fault(kSpot.path, "respond", R"("take":true,"status":502,"body":"<html>Bad Gateway</html>")");
  fault(kSpot.path, "respond", R"("status":503,"body":"<html>Service Unavailable</html>")", 3);
  result = placeLine(kSpot.line, kSpot.snapshotKey);
  const auto orders = placed();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(result, "市价买入失败 SBTCUSDT,outcome unknown, order " + orders[0].clientOrderId +
                        " may have been placed: <APIError> rsp=<html>Bad Gateway</html>");
  EXPECT_EQ(requests("POST", kSpot.path), 1u);
  EXPECT_EQ(requests("GET", kSpot.path), 3u);
  EXPECT_TRUE(vexil_->waitForOutput("outcome still unknown after 3 look-ups", 10s));
  expectStillServing();
}

// Taken, then answered only after vexil's 30-second limit: the look-up finds it.
TEST_F(OrderOutcomeTest, AnswerAfterTheLimitIsFound) {
  startAll();
  fault(kDelivery.path, "delay", R"("take":true,"delayMs":40000)");
  const std::string result = placeLine(kDelivery.line, kDelivery.snapshotKey, 90s);
  const auto orders = placed();
  ASSERT_EQ(orders.size(), 1u) << result;
  EXPECT_EQ(result, kDelivery.success + std::to_string(orders[0].orderId));
  // The journal writes the order when its late answer goes out; a second order sent would
  // be a second order placed.
  EXPECT_GE(requests("GET", kDelivery.path), 1u);
  expectStillServing();
}

}  // namespace
}  // namespace faults
