#include "bridge/orders/transfers.h"

#include <optional>

#include "bridge/core/context.h"
#include "bridge/orders/exchange_call.h"

namespace qex {
namespace {

// The error text of a signed form POST through the spot client, or empty on success.
// Success needs an answer that decodes as a record (and an integer transfer number when
// idKey is given and present).
std::optional<std::string> post(Context& ctx, const char* path, exchange::Params params,
                                const char* idKey = nullptr) {
  exchange::Request req;
  req.method = "POST";
  req.path = path;
  req.params = std::move(params);
  req.formBody = true;
  req.auth = exchange::Auth::Signed;
  auto answer = orders::callExchange(ctx.Spotclient, req);
  if (!answer) return answer.error();
  auto decoded = orders::decodeRecord(answer.value(), idKey);
  if (!decoded) return decoded.error();
  return std::nullopt;
}

}  // namespace

std::string dust2bnb(Context& ctx, const std::string& asset) {
  auto err = post(ctx, "/sapi/v1/asset/dust", {{"asset", asset}});
  if (err) return "现货零钱BNB转换失败:" + *err;
  return "现货零钱BNB转换成功" + asset;
}

std::string CrsMargin2Spot(Context& ctx, const std::string& asset, const std::string& amount) {
  auto err = post(ctx, "/sapi/v1/margin/transfer",
                  {{"asset", asset}, {"amount", amount}, {"type", "2"}}, "tranId");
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
                  "tranId");
  if (err) return "逐仓杠杆零钱转现货失败," + *err;
  return "逐仓杠杆零钱转现货成功" + asset + "," + amount + "," + symbol;
}

}  // namespace qex
