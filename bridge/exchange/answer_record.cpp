#include "bridge/exchange/answer_record.h"

#include <cstdint>
#include <optional>

#include "common/json_text.h"

namespace qex::exchange {
namespace {

using simdjson::dom::element;

// The member's place in the answer, for the error text ("balances[2].free").
struct Place {
  const Place* parent = nullptr;
  std::string_view key;
  size_t index = 0;
  bool isIndex = false;

  std::string text() const {
    std::string out = parent ? parent->text() : std::string();
    if (isIndex) return out + "[" + std::to_string(index) + "]";
    if (!out.empty() && !key.empty()) out += '.';
    return out += key;
  }
};

Status wrongKind(const Place& at, simdjson::error_code e) {
  const std::string where = at.text();
  std::string text = simdjson::error_message(e);
  return fail(where.empty() ? text : where + ": " + text);
}

Status writeRecord(std::string& out, const Schema& schema, std::optional<element> value,
                   const Place& at);

// A missing member and a null one both read as empty.
std::optional<element> present(std::optional<element> v) {
  if (v && v->is_null()) return std::nullopt;
  return v;
}

Status writeMember(std::string& out, const Member& m, std::optional<element> value,
                   const Place& at) {
  const std::optional<element> v = present(value);
  switch (m.kind) {
    case Kind::Text: {
      std::string_view s;
      if (v) {
        if (auto e = v->get_string().get(s)) return wrongKind(at, e);
      }
      appendJsonString(out, s);
      return {};
    }
    case Kind::Int64: {
      int64_t n = 0;
      if (v) {
        if (auto e = v->get_int64().get(n)) return wrongKind(at, e);
      }
      out += std::to_string(n);
      return {};
    }
    case Kind::UInt64: {
      uint64_t n = 0;
      if (v) {
        if (auto e = v->get_uint64().get(n)) return wrongKind(at, e);
      }
      out += std::to_string(n);
      return {};
    }
    case Kind::Flag: {
      bool b = false;
      if (v) {
        if (auto e = v->get_bool().get(b)) return wrongKind(at, e);
      }
      out += b ? "true" : "false";
      return {};
    }
    case Kind::Object:
      return writeRecord(out, *m.record, v, at);
    case Kind::ObjectArray:
    case Kind::TextArray: {
      if (!v) {
        out += "null";
        return {};
      }
      simdjson::dom::array items;
      if (auto e = v->get_array().get(items)) return wrongKind(at, e);
      out += '[';
      const Member item{"", m.kind == Kind::ObjectArray ? Kind::Object : Kind::Text, m.record};
      size_t index = 0;
      for (element e : items) {
        if (index > 0) out += ',';
        const Place place{&at, {}, index++, true};
        if (Status st = writeMember(out, item, e, place); !st.ok()) return st;
      }
      out += ']';
      return {};
    }
  }
  return {};
}

Status writeRecord(std::string& out, const Schema& schema, std::optional<element> value,
                   const Place& at) {
  simdjson::dom::object obj;
  if (value) {
    if (auto e = value->get_object().get(obj)) return wrongKind(at, e);
  }
  out += '{';
  bool first = true;
  for (const Member& m : schema.members) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, m.key);
    out += ':';
    std::optional<element> v;
    element found;
    if (value && findMember(obj, m.key).get(found) == simdjson::SUCCESS) v = found;
    const Place place{&at, m.key};
    if (Status st = writeMember(out, m, v, place); !st.ok()) return st;
  }
  out += '}';
  return {};
}

}  // namespace

simdjson::simdjson_result<simdjson::dom::element> findMember(simdjson::dom::object obj,
                                                             std::string_view key) {
  auto exact = obj.at_key(key);
  if (exact.error() != simdjson::NO_SUCH_FIELD) return exact;
  return obj.at_key_case_insensitive(key);
}

Result<std::string> encodeRecord(std::string_view body, const Member& root) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(body);
  element doc;
  if (auto err = parser.parse(padded).get(doc)) return fail(simdjson::error_message(err));
  // The root itself must be there: a null answer is no record.
  const bool isArray = root.kind == Kind::ObjectArray;
  if ((isArray && !doc.is_array()) || (!isArray && !doc.is_object())) {
    return fail(simdjson::error_message(simdjson::INCORRECT_TYPE));
  }
  std::string out;
  out.reserve(body.size());
  if (Status st = writeMember(out, root, doc, Place{}); !st.ok()) return fail(st.error());
  return out;
}

}  // namespace qex::exchange
