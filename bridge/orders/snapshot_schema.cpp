#include "bridge/orders/snapshot_schema.h"

#include <simdjson.h>

#include <cstdint>
#include <optional>

namespace qex::orders {
namespace {

using simdjson::dom::element;

void writeRecord(std::string& out, const Schema& schema, std::optional<element> value);

void writeText(std::string& out, std::optional<element> v) {
  std::string_view s;
  if (v && v->get_string().get(s) == simdjson::SUCCESS) {
    appendJsonString(out, s);
  } else {
    out += "\"\"";
  }
}

void writeMember(std::string& out, const Member& m, std::optional<element> v) {
  switch (m.kind) {
    case Kind::Text:
      writeText(out, v);
      return;
    case Kind::Int64: {
      int64_t n = 0;
      if (!v || v->get_int64().get(n) != simdjson::SUCCESS) n = 0;
      out += std::to_string(n);
      return;
    }
    case Kind::UInt64: {
      uint64_t n = 0;
      if (!v || v->get_uint64().get(n) != simdjson::SUCCESS) n = 0;
      out += std::to_string(n);
      return;
    }
    case Kind::Flag: {
      bool b = false;
      if (!v || v->get_bool().get(b) != simdjson::SUCCESS) b = false;
      out += b ? "true" : "false";
      return;
    }
    case Kind::Object:
      writeRecord(out, *m.record, v);
      return;
    case Kind::ObjectArray:
    case Kind::TextArray: {
      simdjson::dom::array items;
      if (!v || v->get_array().get(items) != simdjson::SUCCESS) {
        out += "null";
        return;
      }
      out += '[';
      bool first = true;
      for (element item : items) {
        if (!first) out += ',';
        first = false;
        if (m.kind == Kind::ObjectArray) {
          writeRecord(out, *m.record, item);
        } else {
          writeText(out, item);
        }
      }
      out += ']';
      return;
    }
  }
}

// A value that is not an object is written as the record of empty members.
void writeRecord(std::string& out, const Schema& schema, std::optional<element> value) {
  simdjson::dom::object obj;
  const bool have = value && value->get_object().get(obj) == simdjson::SUCCESS;
  out += '{';
  bool first = true;
  for (const Member& m : schema.members) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, m.key);
    out += ':';
    std::optional<element> v;
    element found;
    if (have && obj.at_key(m.key).get(found) == simdjson::SUCCESS) v = found;
    writeMember(out, m, v);
  }
  out += '}';
}

}  // namespace

Result<std::string> encodeSnapshot(std::string_view body, const Member& root) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(body);
  element doc;
  if (auto err = parser.parse(padded).get(doc)) return fail(simdjson::error_message(err));
  const bool isArray = root.kind == Kind::ObjectArray;
  if ((isArray && !doc.is_array()) || (!isArray && !doc.is_object())) {
    return fail(simdjson::error_message(simdjson::INCORRECT_TYPE));
  }
  std::string out;
  out.reserve(body.size());
  writeMember(out, root, doc);
  return out;
}

}  // namespace qex::orders
