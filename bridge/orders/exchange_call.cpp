#include "bridge/orders/exchange_call.h"

#include <simdjson.h>

namespace qex::orders {

Result<std::string> callExchange(const std::shared_ptr<exchange::Client>& client,
                                 const exchange::Request& request) {
  if (!client) return fail("exchange client not created");
  return client->call(request);
}

Result<int64_t> decodeOrderId(const std::string& body) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(body).get(root)) return fail(simdjson::error_message(err));
  simdjson::dom::object obj;
  if (auto err = root.get_object().get(obj)) return fail(simdjson::error_message(err));
  simdjson::dom::element id;
  if (obj["orderId"].get(id) != simdjson::SUCCESS) return int64_t{0};
  int64_t value = 0;
  if (auto err = id.get_int64().get(value)) return fail(simdjson::error_message(err));
  return value;
}

Status decodeRecord(const std::string& body, const char* idKey) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(body).get(root)) return fail(simdjson::error_message(err));
  simdjson::dom::object obj;
  if (auto err = root.get_object().get(obj)) return fail(simdjson::error_message(err));
  if (idKey != nullptr) {
    simdjson::dom::element id;
    if (obj[idKey].get(id) == simdjson::SUCCESS && !id.is_int64() && !id.is_uint64()) {
      return fail(simdjson::error_message(simdjson::INCORRECT_TYPE));
    }
  }
  return Status::success();
}

}  // namespace qex::orders
