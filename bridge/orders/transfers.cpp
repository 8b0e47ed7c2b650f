#include "bridge/orders/transfers.h"

#include <optional>
#include <span>
#include <string_view>

#include "bridge/core/context.h"
#include "bridge/core/log.h"
#include "bridge/orders/exchange_call.h"
#include "bridge/orders/order_outcome.h"
#include "bridge/orders/order_requests.h"

namespace qex {
namespace {

// What proves each kind done: a transfer its integer number, a dust conversion its totals and
// the list of what it converted.
constexpr std::string_view kTransferKeys[] = {"tranId"};
constexpr std::string_view kDustKeys[] = {"totalTransfered", "transferResult"};

// The error text of a signed form POST through the spot client, or empty on success.
// Success needs an answer that is the record with every key of `required` and no root `code`
// other than 0; such an answer without them fails with the decoder's text.
std::optional<std::string> post(Context& ctx, const exchange::SapiEndpoint& endpoint,
                                exchange::Params params,
                                std::span<const std::string_view> required) {
  if (!ctx.Spotclient) return std::string("exchange client not created");
  const exchange::Sent sent =
      ctx.Spotclient->send(orders::signedPost(endpoint.path, std::move(params)));
  if (sent.delivery != exchange::Delivery::Answered || sent.status >= 400) return sent.error;
  auto decoded = orders::decodeRecord(sent, required);
  if (!decoded) return decoded.error();
  return std::nullopt;
}

// One universal transfer of a plan, and where the amount is or may be when it does not end
// clearly done. A refused first step moved nothing.
struct TransferStep {
  const char* type;
  bool fromSymbol;           // names the isolated pair the amount leaves
  const char* whereRefused;  // nullptr: nothing moved
  const char* whereUnclear;
};

// Cross margin to spot is one step. The exchange has no isolated margin to spot type: the
// amount goes through cross margin, whose account must therefore be open.
constexpr TransferStep kCrossToSpot[] = {
    {"MARGIN_MAIN", false, nullptr, "may have moved to spot"},
};
constexpr TransferStep kIsolatedToSpot[] = {
    {"ISOLATEDMARGIN_MARGIN", true, nullptr, "may have moved to cross margin"},
    {"MARGIN_MAIN", false, "is in cross margin", "may be in cross margin or spot"},
};

enum class StepEnd { Done, Refused, Unclear };

// A transfer is not idempotent: an answer that proves neither (none, 5XX, -1006/-1007, a
// success without its integer transfer number) leaves it unclear, and it is never sent again.
StepEnd judgeTransferAnswer(const exchange::Sent& sent, std::string& error) {
  if (auto proven = orders::judgeDelivery(sent)) {
    error = proven->error;
    return proven->proof == orders::Proof::Refused ? StepEnd::Refused : StepEnd::Unclear;
  }
  auto decoded = orders::decodeRecord(sent, kTransferKeys, "tranId");
  if (!decoded) {
    error = decoded.error();
    return StepEnd::Unclear;
  }
  return StepEnd::Done;
}

// Runs the plan's steps in order, each only after the one before it clearly succeeded; the
// error text and where the amount is, or nullopt when every step is done.
std::optional<std::string> transfer(Context& ctx, std::span<const TransferStep> plan,
                                    const std::string& asset, const std::string& amount,
                                    const std::string& symbol) {
  if (!ctx.Spotclient) return std::string("exchange client not created");
  const std::string what = amount + " " + asset + (symbol.empty() ? "" : " of " + symbol);
  for (const TransferStep& step : plan) {
    exchange::Params params{{"type", step.type}, {"asset", asset}, {"amount", amount}};
    if (step.fromSymbol) params.push_back({"fromSymbol", symbol});
    std::string error;
    const StepEnd end = judgeTransferAnswer(
        ctx.Spotclient->send(orders::signedPost(exchange::kUniversalTransfer.path, params)), error);
    if (end == StepEnd::Done) {
      VLOG("transfer", step.type, what, "done");
      continue;
    }
    const char* where = end == StepEnd::Refused ? step.whereRefused : step.whereUnclear;
    const std::string said =
        end == StepEnd::Refused ? "refused:" : "outcome unknown, not sent again:";
    if (where == nullptr) {
      VLOG("transfer", step.type, what, said, error);
      return error;
    }
    VLOG("transfer", step.type, what, said, error, "-", amount, asset, where);
    return error + "; " + amount + " " + asset + " " + where;
  }
  return std::nullopt;
}

}  // namespace

std::string dust2bnb(Context& ctx, const std::string& asset) {
  auto err = post(ctx, exchange::kDust, {{"asset", asset}}, kDustKeys);
  if (err) return "现货零钱BNB转换失败:" + *err;
  return "现货零钱BNB转换成功" + asset;
}

std::string CrsMargin2Spot(Context& ctx, const std::string& asset, const std::string& amount) {
  auto err = transfer(ctx, kCrossToSpot, asset, amount, {});
  if (err) return "全仓杠杆零钱转现货失败," + *err;
  return "全仓杠杆零钱转现货成功," + asset + "," + amount;
}

std::string IsoMargin2Spot(Context& ctx, const std::string& asset, const std::string& amount,
                           const std::string& symbol) {
  auto err = transfer(ctx, kIsolatedToSpot, asset, amount, symbol);
  if (err) return "逐仓杠杆零钱转现货失败," + *err;
  return "逐仓杠杆零钱转现货成功" + asset + "," + amount + "," + symbol;
}

}  // namespace qex
