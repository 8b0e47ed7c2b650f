#include "bridge/hostlink/weight.h"

#include "bridge/hostlink/state.h"
#include "bridge/hostlink/terminal_link.h"
#include "common/text.h"

namespace qex {

void noteWeight(bool present, const std::string& value) {
  if (present && !value.empty()) sendmsg2qexo("CTP#WEIGHTUSED=" + value);
  const auto parsed = present ? parseDecimal(value) : std::nullopt;
  WUSED.store(parsed.value_or(0));
}

void installWeightTransport(exchange::HttpClient& http) {
  http.setWeightObserver(noteWeight);
}

}  // namespace qex
