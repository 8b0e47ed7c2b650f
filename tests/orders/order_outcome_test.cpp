// What an order's answer and a look-up's answer prove, case by case, and the look-up request.
#include "bridge/orders/order_outcome.h"

#include <gtest/gtest.h>

namespace qex::orders {
namespace {

using exchange::Delivery;
using exchange::Sent;

Sent answered(long status, std::string body) {
  Sent s;
  s.delivery = Delivery::Answered;
  s.status = status;
  s.body = std::move(body);
  if (status >= 400)
    s.error = exchange::exchangeErrorText(status, s.body, exchange::SecretScrubber{});
  return s;
}

Sent notAnswered(Delivery delivery, std::string error) {
  Sent s;
  s.delivery = delivery;
  s.error = std::move(error);
  return s;
}

TEST(OrderOutcome, WhatAnOrderAnswerProves) {
  const std::string unknown1007 =
      R"({"code":-1007,"msg":"Timeout waiting for response from backend server. Send status unknown; execution status unknown."})";
  struct Case {
    const char* name;
    Sent sent;
    Proof proof;
    int64_t orderId;
    std::string error;  // empty: any non-empty text
  };
  const Case cases[] = {
      {"filled", answered(200, R"({"orderId":28,"status":"FILLED"})"), Proof::Placed, 28, ""},
      {"accepted, not yet filled", answered(200, R"({"orderId":9007199254740993,"status":"NEW"})"),
       Proof::Placed, 9007199254740993, ""},
      {"never connected", notAnswered(Delivery::NotSent, "Couldn't connect to server"),
       Proof::Refused, 0, "Couldn't connect to server"},
      {"sent, no answer", notAnswered(Delivery::NoAnswer, "Timeout was reached"), Proof::Unknown, 0,
       "Timeout was reached"},
      {"refused", answered(400, R"({"code":-2010,"msg":"Account has insufficient balance."})"),
       Proof::Refused, 0, "<APIError> code=-2010, msg=Account has insufficient balance."},
      {"error record under 200", answered(200, R"({"code":-2010,"msg":"No."})"), Proof::Refused, 0,
       "<APIError> code=-2010, msg=No."},
      {"503", answered(503, "<html>busy</html>"), Proof::Unknown, 0,
       "<APIError> rsp=<html>busy</html>"},
      {"-1007 under 400", answered(400, unknown1007), Proof::Unknown, 0,
       "<APIError> code=-1007, msg=Timeout waiting for response from backend server. Send status "
       "unknown; execution status unknown."},
      {"-1006 under 200", answered(200, R"({"code":-1006,"msg":"Unexpected."})"), Proof::Unknown, 0,
       "<APIError> code=-1006, msg=Unexpected."},
      {"empty object", answered(200, "{}"), Proof::Unknown, 0, ""},
      {"code 0 without id", answered(200, R"({"code":0,"msg":""})"), Proof::Unknown, 0, ""},
      {"id as text", answered(200, R"({"orderId":"28"})"), Proof::Unknown, 0, ""},
      {"not JSON", answered(200, "<html>ok</html>"), Proof::Unknown, 0, ""},
      {"a list", answered(200, "[]"), Proof::Unknown, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Verdict v = judgeOrderAnswer(c.sent);
    EXPECT_EQ(v.proof, c.proof);
    EXPECT_EQ(v.orderId, c.orderId);
    if (c.proof == Proof::Placed) {
      EXPECT_TRUE(v.error.empty());
    } else if (c.error.empty()) {
      EXPECT_FALSE(v.error.empty());
    } else {
      EXPECT_EQ(v.error, c.error);
    }
  }
}

// The status of an order the exchange has, and how much it filled, decide what became of it:
// the same table for an order's answer and for the order a look-up finds.
TEST(OrderOutcome, AFinalStatusWithNothingFilledIsAFailureAndAPartFillIsSaid) {
  struct Case {
    const char* status;  // "" : no status member
    const char* executed;
    const char* reason;  // "" : no expiryReason member
    Proof proof;
    std::string error;       // Refused
    std::string partFilled;  // Placed
  };
  const std::string reason = "EXECUTION_RULE_PRICE_RANGE_EXCEEDED";
  const Case cases[] = {
      {"EXPIRED", "0.00000000", "EXECUTION_RULE_PRICE_RANGE_EXCEEDED", Proof::Refused,
       "<order EXPIRED, nothing filled: " + reason + ">", ""},
      {"EXPIRED_IN_MATCH", "0.00000000", "", Proof::Refused,
       "<order EXPIRED_IN_MATCH, nothing filled>", ""},
      {"REJECTED", "0", "", Proof::Refused, "<order REJECTED, nothing filled>", ""},
      {"CANCELED", "0.000", "", Proof::Refused, "<order CANCELED, nothing filled>", ""},
      {"EXPIRED", "4.00000000", "EXECUTION_RULE_PRICE_RANGE_EXCEEDED", Proof::Placed, "",
       "order 28 filled 4.00000000 of 6.00000000, the rest expired: EXPIRED, " + reason},
      {"EXPIRED_IN_MATCH", "0.5", "", Proof::Placed, "",
       "order 28 filled 0.5 of 6.00000000, the rest expired: EXPIRED_IN_MATCH"},
      {"CANCELED", "6.00000000", "", Proof::Placed, "", ""},
      {"FILLED", "6.00000000", "", Proof::Placed, "", ""},
      {"NEW", "0", "", Proof::Placed, "", ""},  // futures and delivery ACK
      {"PARTIALLY_FILLED", "1", "", Proof::Placed, "", ""},
      {"", "0", "", Proof::Placed, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.executed);
    std::string body = R"({"orderId":28,"clientOrderId":"x-1","origQty":"6.00000000",)";
    if (*c.status != '\0') body += std::string(R"("status":")") + c.status + R"(",)";
    if (*c.reason != '\0') body += std::string(R"("expiryReason":")") + c.reason + R"(",)";
    body += std::string(R"("executedQty":")") + c.executed + R"("})";
    for (const Verdict& v : {judgeOrderAnswer(answered(200, body)),
                             judgeLookupAnswer(answered(200, body), "x-1").order}) {
      EXPECT_EQ(v.proof, c.proof);
      EXPECT_EQ(v.error, c.error);
      EXPECT_EQ(v.partFilled, c.partFilled);
      EXPECT_EQ(v.orderId, c.proof == Proof::Placed ? 28 : 0);
    }
  }
  // An ended order that does not say how much it filled proves neither.
  const Verdict noQty = judgeOrderAnswer(answered(200, R"({"orderId":28,"status":"EXPIRED"})"));
  EXPECT_EQ(noQty.proof, Proof::Unknown);
  EXPECT_NE(noQty.error.find("executedQty"), std::string::npos) << noQty.error;
}

TEST(OrderOutcome, WhatALookupAnswerTells) {
  const LookupVerdict found = judgeLookupAnswer(
      answered(200, R"({"orderId":77,"clientOrderId":"x-1","status":"FILLED"})"), "x-1");
  EXPECT_EQ(found.lookup, Lookup::Found);
  EXPECT_EQ(found.order.orderId, 77);
  EXPECT_EQ(
      judgeLookupAnswer(answered(400, R"({"code":-2013,"msg":"Order does not exist."})"), "x-1")
          .lookup,
      Lookup::Missing);
  // Someone else's order, or one that does not say whose it is, is not ours.
  for (const Sent& s :
       {answered(500, "oops"), answered(200, "{}"),
        answered(200, R"({"orderId":77,"clientOrderId":"x-2","status":"FILLED"})"),
        answered(200, R"({"orderId":77,"status":"FILLED"})"),
        answered(200, R"({"orderId":77,"clientOrderId":"x-1","status":"EXPIRED"})"),
        answered(200, R"({"code":-1003,"msg":"Too many."})"),
        answered(400, R"({"code":-1021,"msg":"Late."})"), notAnswered(Delivery::NoAnswer, "reset"),
        notAnswered(Delivery::NotSent, "refused")}) {
    SCOPED_TRACE(s.body + s.error);
    const LookupVerdict v = judgeLookupAnswer(s, "x-1");
    EXPECT_EQ(v.lookup, Lookup::Failed);
    EXPECT_FALSE(v.error.empty());
  }
}

TEST(OrderOutcome, TheLookupAsksTheOrdersOwnPathByItsClientOrderId) {
  exchange::Request order;
  order.method = "POST";
  order.path = "/sapi/v1/margin/order";
  order.formBody = true;
  order.auth = exchange::Auth::Signed;
  order.params = {{"symbol", "BTCUSDT"},
                  {"side", "BUY"},
                  {"type", "MARKET"},
                  {"quantity", "0.5"},
                  {"isIsolated", "TRUE"},
                  {"sideEffectType", "MARGIN_BUY"},
                  {"newClientOrderId", "x-QEXSPOT0abcdef0123456789abcdef"}};
  const exchange::Request lookup = lookupRequest(order);
  EXPECT_EQ(lookup.method, "GET");
  EXPECT_EQ(lookup.path, "/sapi/v1/margin/order");
  EXPECT_FALSE(lookup.formBody);
  EXPECT_EQ(lookup.auth, exchange::Auth::Signed);
  EXPECT_TRUE(lookup.freshConnection);
  ASSERT_EQ(lookup.params.size(), 3u);
  EXPECT_EQ(lookup.params[0].name, "symbol");
  EXPECT_EQ(lookup.params[0].value, "BTCUSDT");
  EXPECT_EQ(lookup.params[1].name, "origClientOrderId");
  EXPECT_EQ(lookup.params[1].value, "x-QEXSPOT0abcdef0123456789abcdef");
  EXPECT_EQ(lookup.params[2].name, "isIsolated");
  EXPECT_EQ(lookup.params[2].value, "TRUE");

  EXPECT_EQ(unknownOutcomeText("x-QEXFUT00abc", "<APIError> rsp="),
            "outcome unknown, order x-QEXFUT00abc may have been placed: <APIError> rsp=");
}

}  // namespace
}  // namespace qex::orders
