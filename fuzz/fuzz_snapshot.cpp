// Snapshot re-encoding: any answer body along every account record. What comes out must
// itself be JSON that re-encodes to the same text.
#include <simdjson.h>

#include <cstdint>
#include <string>

#include "bridge/orders/snapshot_schema.h"

namespace {
const qex::orders::Member* const kRoots[] = {
    &qex::orders::kWalletRoot,        &qex::orders::kSpotAccountRoot,
    &qex::orders::kMarginAccountRoot, &qex::orders::kIsoMarginAccountRoot,
    &qex::orders::kFutureAccountRoot, &qex::orders::kDeleveryAccountRoot,
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto* root = kRoots[data[0] % std::size(kRoots)];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto out = qex::orders::encodeSnapshot(body, *root);
  if (!out) return 0;
  auto again = qex::orders::encodeSnapshot(*out, *root);
  if (!again || *again != *out) __builtin_trap();
  std::string quoted;
  qex::orders::appendJsonString(quoted, body);
  simdjson::dom::parser parser;
  std::string_view back;
  if (parser.parse(quoted).get_string().get(back) == simdjson::SUCCESS && back != body &&
      simdjson::validate_utf8(body.data(), body.size())) {
    __builtin_trap();  // a valid UTF-8 text must survive its JSON string form
  }
  return 0;
}
