// The one way the order module reaches the exchange, plus the small decoding helpers that
// turn an answer into a value or the decoder's own error text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge/exchange/client.h"
#include "common/result.h"

namespace qex::orders {

// Sends request through client; fails with the exchange error text, or when the client has
// not been created.
Result<std::string> callExchange(const std::shared_ptr<exchange::Client>& client,
                                 const exchange::Request& request);

// The `orderId` of an order answer: the root must be an object; a missing id reads as 0,
// a non-integer id fails with the decoder's text.
Result<int64_t> decodeOrderId(const std::string& body);

// The answer must be a JSON object; when idKey is given and present it must be an integer.
Status decodeRecord(const std::string& body, const char* idKey = nullptr);

// Field i of an order line, or the empty text past its end (lines have at least six fields;
// be safe with shorter ones all the same).
inline const std::string& lineField(const std::vector<std::string>& fields, size_t i) {
  static const std::string kEmpty;
  return i < fields.size() ? fields[i] : kEmpty;
}

}  // namespace qex::orders
