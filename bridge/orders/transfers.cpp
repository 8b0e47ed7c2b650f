#include "bridge/orders/transfers.h"

#include <optional>
#include <span>
#include <string_view>

#include "bridge/core/context.h"
#include "bridge/orders/exchange_call.h"

namespace qex {
namespace {

// What proves each kind done: a transfer its integer number, a dust conversion its totals and
// the list of what it converted.
constexpr std::string_view kTransferKeys[] = {"tranId"};
constexpr std::string_view kDustKeys[] = {"totalTransfered", "transferResult"};

// The error text of a signed form POST through the spot client, or empty on success.
// Success needs an answer that is the record with every key of `required` and no root `code`
// other than 0; such an answer without them fails with the decoder's text (transfers are not
// looked up).
std::optional<std::string> post(Context& ctx, const char* path, exchange::Params params,
                                std::span<const std::string_view> required,
                                std::string_view integerKey = {}) {
  exchange::Request req;
  req.method = "POST";
  req.path = path;
  req.params = std::move(params);
  req.formBody = true;
  req.auth = exchange::Auth::Signed;
  if (!ctx.Spotclient) return std::string("exchange client not created");
  const exchange::Sent sent = ctx.Spotclient->send(req);
  if (sent.delivery != exchange::Delivery::Answered || sent.status >= 400) return sent.error;
  auto decoded = orders::decodeRecord(sent, required, integerKey);
  if (!decoded) return decoded.error();
  return std::nullopt;
}

}  // namespace

std::string dust2bnb(Context& ctx, const std::string& asset) {
  auto err = post(ctx, "/sapi/v1/asset/dust", {{"asset", asset}}, kDustKeys);
  if (err) return "现货零钱BNB转换失败:" + *err;
  return "现货零钱BNB转换成功" + asset;
}

std::string CrsMargin2Spot(Context& ctx, const std::string& asset, const std::string& amount) {
  auto err = post(ctx, "/sapi/v1/margin/transfer",
                  {{"asset", asset}, {"amount", amount}, {"type", "2"}}, kTransferKeys, "tranId");
  if (err) return "全仓杠杆零钱转现货失败," + *err;
  return "全仓杠杆零钱转现货成功," + asset + "," + amount;
}

std::string IsoMargin2Spot(Context& ctx, const std::string& asset, const std::string& amount,
                           const std::string& symbol) {
  auto err = post(ctx, "/sapi/v1/margin/isolated/transfer",
                  {{"asset", asset},
                   {"symbol", symbol},
                   {"transFrom", "Isolated_Margin"},
                   {"transTo", "Spot"},
                   {"amount", amount}},
                  kTransferKeys, "tranId");
  if (err) return "逐仓杠杆零钱转现货失败," + *err;
  return "逐仓杠杆零钱转现货成功" + asset + "," + amount + "," + symbol;
}

}  // namespace qex
