#include "bridge/streams/stream_messages.h"

#include <simdjson.h>

#include "common/json_text.h"

namespace qex::streams {
namespace {

namespace od = simdjson::ondemand;

// One parser per reading task, as for the events.
od::parser& threadOnDemandParser() {
  thread_local od::parser parser;
  if (parser.capacity() > 64 * 1024) parser = od::parser();
  return parser;
}

// The stream a message names by its start, as the exchange writes it, when it cannot be read.
std::string namedStream(std::string_view message) {
  constexpr std::string_view kStart = R"({"stream":")";
  if (message.substr(0, kStart.size()) != kStart) return {};
  const std::string_view rest = message.substr(kStart.size());
  const std::size_t end = rest.find('"');
  return end == std::string_view::npos ? std::string() : std::string(rest.substr(0, end));
}

ConnectionMessage unreadable(std::string_view message, simdjson::error_code err) {
  ConnectionMessage out;
  out.kind = ConnectionMessage::Kind::Unreadable;
  out.stream = namedStream(message);
  out.error = simdjson::error_message(err);
  return out;
}

std::string refusalText(int64_t code, std::string_view msg) {
  return "code " + std::to_string(code) + ": " + std::string(msg);
}

}  // namespace

ConnectionMessage readConnectionMessage(std::string_view message, std::size_t readable) {
  const std::size_t room = readable < message.size() + simdjson::SIMDJSON_PADDING
                               ? message.size() + simdjson::SIMDJSON_PADDING
                               : readable;
  simdjson::padded_string copy;
  const char* text = message.data();
  if (room > readable) {  // no room to read in place: a padded copy
    copy = simdjson::padded_string(message);
    text = copy.data();
  }
  od::document doc;
  if (auto err = threadOnDemandParser().iterate(text, message.size(), room).get(doc)) {
    return unreadable(message, err);
  }
  od::object obj;
  if (auto err = doc.get_object().get(obj)) return unreadable(message, err);

  ConnectionMessage out;
  bool hasStream = false, hasData = false, hasId = false, hasResult = false;
  std::string_view event;
  int64_t code = 0;
  bool hasCode = false;  // an error answer: {"error":{"code":..,"msg":..},"id":n} or flat
  std::string_view msg;
  for (auto field : obj) {
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return unreadable(message, err);
    od::value value;
    if (auto err = field.value().get(value)) return unreadable(message, err);
    if (key == "stream") {
      std::string_view name;
      if (value.get_string().get(name) == simdjson::SUCCESS) {
        out.stream = std::string(name);
        hasStream = true;
      }
    } else if (key == "data") {
      od::object data;
      std::string_view raw;
      if (value.get_object().get(data) == simdjson::SUCCESS &&
          data.raw_json().get(raw) == simdjson::SUCCESS) {
        const std::size_t offset = static_cast<std::size_t>(raw.data() - text);
        out.data = message.substr(offset, raw.size());
        out.readable = (text == message.data() ? readable : message.size()) - offset;
        hasData = true;
      }
    } else if (key == "e") {
      if (value.get_string().get(event) != simdjson::SUCCESS) event = {};
    } else if (key == "id") {
      hasId = value.get_uint64().get(out.id) == simdjson::SUCCESS;
    } else if (key == "result") {
      hasResult = true;
    } else if (key == "error") {
      od::object error;
      if (value.get_object().get(error) == simdjson::SUCCESS) {
        for (auto inner : error) {
          std::string_view innerKey;
          od::value innerValue;
          if (inner.unescaped_key().get(innerKey) || inner.value().get(innerValue)) break;
          if (innerKey == "code" && innerValue.get_int64().get(code) != simdjson::SUCCESS) code = 0;
          if (innerKey == "msg" && innerValue.get_string().get(msg) != simdjson::SUCCESS) msg = {};
        }
      }
      hasCode = true;
    } else if (key == "code") {
      if (value.get_int64().get(code) != simdjson::SUCCESS) code = 0;
      hasCode = true;
    } else if (key == "msg") {
      if (value.get_string().get(msg) != simdjson::SUCCESS) msg = {};
    }
  }
  if (hasStream && hasData) {
    // The disconnection notice concerns the whole connection, wrapped or not.
    const bool notice =
        out.data.find("serverShutdown") != std::string_view::npos &&
        readConnectionMessage(out.data, out.readable).kind == ConnectionMessage::Kind::Shutdown;
    out.kind = notice ? ConnectionMessage::Kind::Shutdown : ConnectionMessage::Kind::Event;
    if (notice) out.data = {};
    return out;
  }
  out.stream.clear();
  if (event == "serverShutdown") {
    out.kind = ConnectionMessage::Kind::Shutdown;
  } else if (hasId && hasCode) {
    out.kind = ConnectionMessage::Kind::Answer;
    out.refusal = refusalText(code, msg);
  } else if (hasId && hasResult) {
    out.kind = ConnectionMessage::Kind::Answer;
  }
  return out;
}

EventMark readEventMark(std::string_view event, std::size_t readable) {
  EventMark out;
  simdjson::padded_string copy;
  const char* text = event.data();
  std::size_t room = readable;
  if (readable < event.size() + simdjson::SIMDJSON_PADDING) {
    copy = simdjson::padded_string(event);
    text = copy.data();
    room = copy.size() + simdjson::SIMDJSON_PADDING;
  }
  od::document doc;
  od::object obj;
  if (threadOnDemandParser().iterate(text, event.size(), room).get(doc) ||
      doc.get_object().get(obj)) {
    return out;
  }
  for (auto field : obj) {
    std::string_view key;
    od::value value;
    if (field.unescaped_key().get(key) || field.value().get(value)) return EventMark{};
    if (key == "a") {
      if (value.get_int64().get(out.id) == simdjson::SUCCESS) out.kind = EventMark::Kind::Trade;
    } else if (key == "k") {
      od::object k;
      if (value.get_object().get(k)) return EventMark{};
      bool open = false, close = false, closed = false;
      for (auto inner : k) {
        std::string_view innerKey;
        od::value innerValue;
        if (inner.unescaped_key().get(innerKey) || inner.value().get(innerValue))
          return EventMark{};
        if (innerKey == "t") open = innerValue.get_int64().get(out.id) == simdjson::SUCCESS;
        if (innerKey == "T") close = innerValue.get_int64().get(out.close) == simdjson::SUCCESS;
        if (innerKey == "x") closed = innerValue.get_bool().get(out.closed) == simdjson::SUCCESS;
      }
      if (open && close && closed) out.kind = EventMark::Kind::Kline;
    }
  }
  return out;
}

bool isShutdownNotice(std::string_view message, std::size_t readable) {
  if (message.find("serverShutdown") == std::string_view::npos) return false;  // the usual case
  return readConnectionMessage(message, readable).kind == ConnectionMessage::Kind::Shutdown;
}

std::string subscribeMessage(const std::vector<std::string>& names, uint64_t id) {
  std::string out = R"({"method":"SUBSCRIBE","params":[)";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    appendJsonString(out, names[i]);
  }
  out += R"(],"id":)";
  out += std::to_string(id);
  out += '}';
  return out;
}

std::size_t subscribeCost(std::string_view name) {
  std::string quoted;
  appendJsonString(quoted, name);
  return quoted.size() + 1;
}

}  // namespace qex::streams
