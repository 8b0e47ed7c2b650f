#include "bridge/streams/stream_events.h"

#include <simdjson.h>

#include "common/record_fields.h"

namespace qex::streams {
namespace {

// One parser per stream task: the tasks are threads, so a thread-local parser is the
// stream's own and goes away with it.
simdjson::dom::parser& threadDomParser() {
  thread_local simdjson::dom::parser parser;
  // An occasional huge message must not leave every stream holding megabytes.
  if (parser.capacity() > 64 * 1024) parser = simdjson::dom::parser();
  return parser;
}

simdjson::simdjson_result<simdjson::dom::element> parse(std::string_view message, size_t readable) {
  auto& parser = threadDomParser();
  if (readable >= message.size() + simdjson::SIMDJSON_PADDING) {
    return parser.parse(message.data(), message.size(), /*realloc_if_needed=*/false);
  }
  return parser.parse(message.data(), message.size(), /*realloc_if_needed=*/true);
}

// The event kind the message names when it is not `expected`; empty otherwise.
std::string otherEventOf(simdjson::dom::element doc, std::string_view expected) {
  std::string_view kind;
  if (doc["e"].get_string().get(kind) != simdjson::SUCCESS || kind == expected) return {};
  return std::string(kind.empty() ? "\"\"" : kind);
}

Error fieldError(const char* event, const char* field, std::string_view why) {
  return fail(std::string(event) + ": field \"" + field + "\": " + std::string(why));
}

Error fieldError(const char* event, const char* field, simdjson::error_code err) {
  return fieldError(event, field, simdjson::error_message(err));
}

// The texts go into the terminal's ","-separated records.
constexpr std::string_view kNotANumber = "not a decimal number";

}  // namespace

Result<PriceEvent> parsePriceEvent(std::string_view message, size_t readable) {
  simdjson::dom::element doc;
  if (auto err = parse(message, readable).get(doc)) {
    return fail(std::string("aggTrade event: ") + simdjson::error_message(err));
  }
  PriceEvent ev;
  ev.otherEvent = otherEventOf(doc, "aggTrade");
  if (!ev.otherEvent.empty()) return ev;
  std::string_view price;
  if (auto err = doc["p"].get(price)) return fieldError("aggTrade event", "p", err);
  if (!isRecordNumber(price)) return fieldError("aggTrade event", "p", kNotANumber);
  ev.price = std::string(price);
  return ev;
}

Result<KlineEvent> parseKlineEvent(std::string_view message, size_t readable) {
  simdjson::dom::element doc;
  if (auto err = parse(message, readable).get(doc)) {
    return fail(std::string("kline event: ") + simdjson::error_message(err));
  }
  KlineEvent ev;
  ev.otherEvent = otherEventOf(doc, "kline");
  if (!ev.otherEvent.empty()) return ev;
  simdjson::dom::object k;
  if (auto err = doc["k"].get(k)) return fieldError("kline event", "k", err);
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
    if (!isRecordNumber(v)) return fieldError("kline event", t.name, kNotANumber);
    *t.out = std::string(v);
  }
  if (auto err = k["x"].get(ev.final)) return fieldError("kline event", "k.x", err);
  return ev;
}

}  // namespace qex::streams
