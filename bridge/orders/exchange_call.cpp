#include "bridge/orders/exchange_call.h"

#include <simdjson.h>

namespace qex::orders {
namespace {

std::string missingKeyText(std::string_view key) {
  return std::string(key) + ": " + simdjson::error_message(simdjson::NO_SUCH_FIELD);
}

}  // namespace

Result<std::string> callExchange(const std::shared_ptr<exchange::Client>& client,
                                 const exchange::Request& request) {
  if (!client) return fail("exchange client not created");
  return client->call(request);
}

std::optional<int64_t> rootCode(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  if (parser.parse(body.data(), body.size()).get(obj) != simdjson::SUCCESS) return std::nullopt;
  int64_t code = 0;
  if (obj["code"].get_int64().get(code) != simdjson::SUCCESS) return std::nullopt;
  return code;
}

Result<int64_t> decodeOrderId(std::string_view body) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(body.data(), body.size()).get(root)) {
    return fail(simdjson::error_message(err));
  }
  simdjson::dom::object obj;
  if (auto err = root.get_object().get(obj)) return fail(simdjson::error_message(err));
  simdjson::dom::element id;
  if (obj["orderId"].get(id) != simdjson::SUCCESS) return fail(missingKeyText("orderId"));
  int64_t value = 0;
  if (auto err = id.get_int64().get(value)) {
    return fail("orderId: " + std::string(simdjson::error_message(err)));
  }
  return value;
}

Status decodeRecord(const exchange::Sent& sent, std::span<const std::string_view> required,
                    std::string_view integerKey) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(sent.body.data(), sent.body.size()).get(root)) {
    return fail(simdjson::error_message(err));
  }
  simdjson::dom::object obj;
  if (auto err = root.get_object().get(obj)) return fail(simdjson::error_message(err));
  int64_t code = 0;
  if (obj["code"].get_int64().get(code) == simdjson::SUCCESS && code != 0) {
    return fail(sent.exchangeError());
  }
  for (std::string_view key : required) {
    simdjson::dom::element value;
    if (obj[key].get(value) != simdjson::SUCCESS) return fail(missingKeyText(key));
    if (key == integerKey && !value.is_int64()) {
      return fail(std::string(key) + ": " + simdjson::error_message(simdjson::INCORRECT_TYPE));
    }
  }
  return Status::success();
}

}  // namespace qex::orders
