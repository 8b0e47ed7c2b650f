#include "bridge/core/weight.h"

#include "common/text.h"

namespace qex {

void noteWeight(Context& ctx, bool present, const std::string& value) {
  if (present && !value.empty()) ctx.sendmsg2qexo("CTP#WEIGHTUSED=" + value);
  const auto parsed = present ? parseDecimal(value) : std::nullopt;
  ctx.WUSED.store(parsed.value_or(0));
}

void installWeightTransport(Context& ctx, exchange::HttpClient& http) {
  http.setWeightObserver(
      [&ctx](bool present, const std::string& value) { noteWeight(ctx, present, value); });
}

}  // namespace qex
