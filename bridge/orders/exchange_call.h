// The one way the order module reaches the exchange, plus the small decoding helpers that
// turn an answer into a value or the decoder's own error text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/exchange/client.h"
#include "common/result.h"

namespace qex::orders {

// Sends request through client; fails with the exchange error text, or when the client has
// not been created.
Result<std::string> callExchange(const std::shared_ptr<exchange::Client>& client,
                                 const exchange::Request& request);

// The integer `code` at the root of an answer that is a JSON object; nullopt when the answer
// is no object or has no integer code there.
std::optional<int64_t> rootCode(std::string_view body);

// The `orderId` of an answer below 400: the root must be an object holding the id as an
// integer; anything else fails with the decoder's text.
Result<int64_t> decodeOrderId(std::string_view body);

// A success answer of a transfer or dust conversion: a JSON object whose root `code`, if any,
// is 0 (else the exchange error text) and that holds every key of `required` (else the
// decoder's text). `integerKey`, when given, must hold an integer.
Status decodeRecord(const exchange::Sent& sent, std::span<const std::string_view> required,
                    std::string_view integerKey = {});

// Field i of an order line, or the empty text past its end (lines have at least six fields;
// be safe with shorter ones all the same).
inline const std::string& lineField(const std::vector<std::string>& fields, size_t i) {
  static const std::string kEmpty;
  return i < fields.size() ? fields[i] : kEmpty;
}

}  // namespace qex::orders
