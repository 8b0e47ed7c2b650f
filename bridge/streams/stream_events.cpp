#include "bridge/streams/stream_events.h"

#include <simdjson.h>

namespace qex::streams {
namespace {

// One parser per stream task: the tasks are threads, so a thread-local parser is the
// stream's own and goes away with it.
simdjson::dom::parser& threadParser() {
  thread_local simdjson::dom::parser parser;
  // An occasional huge message must not leave every stream holding megabytes.
  if (parser.capacity() > 64 * 1024) parser = simdjson::dom::parser();
  return parser;
}

simdjson::simdjson_result<simdjson::dom::element> parse(std::string_view message, size_t readable) {
  auto& parser = threadParser();
  if (readable >= message.size() + simdjson::SIMDJSON_PADDING) {
    return parser.parse(message.data(), message.size(), /*realloc_if_needed=*/false);
  }
  return parser.parse(message.data(), message.size(), /*realloc_if_needed=*/true);
}

Error fieldError(const char* event, const char* field, simdjson::error_code err) {
  return fail(std::string(event) + ": field \"" + field + "\": " + simdjson::error_message(err));
}

}  // namespace

Result<std::string> parsePriceEvent(std::string_view message, size_t readable) {
  simdjson::dom::element doc;
  if (auto err = parse(message, readable).get(doc)) {
    return fail(std::string("aggTrade event: ") + simdjson::error_message(err));
  }
  std::string_view price;
  if (auto err = doc["p"].get(price)) return fieldError("aggTrade event", "p", err);
  return std::string(price);
}

Result<KlineEvent> parseKlineEvent(std::string_view message, size_t readable) {
  simdjson::dom::element doc;
  if (auto err = parse(message, readable).get(doc)) {
    return fail(std::string("kline event: ") + simdjson::error_message(err));
  }
  simdjson::dom::object k;
  if (auto err = doc["k"].get(k)) return fieldError("kline event", "k", err);
  KlineEvent ev;
  if (auto err = k["T"].get(ev.closeTimeMs)) return fieldError("kline event", "k.T", err);
  struct Text {
    const char* key;
    const char* name;
    std::string* out;
  };
  for (const Text& t :
       {Text{"o", "k.o", &ev.open}, Text{"h", "k.h", &ev.high}, Text{"l", "k.l", &ev.low},
        Text{"c", "k.c", &ev.close}, Text{"v", "k.v", &ev.volume}}) {
    std::string_view v;
    if (auto err = k[t.key].get(v)) return fieldError("kline event", t.name, err);
    *t.out = std::string(v);
  }
  if (auto err = k["x"].get(ev.final)) return fieldError("kline event", "k.x", err);
  return ev;
}

}  // namespace qex::streams
