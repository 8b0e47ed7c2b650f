// Exchange answers decoded into fixed records and written out again as compact JSON, never
// passed through. A record is declared once as data (key, kind, nested record); one encoder
// walks a decoded answer along it:
// - keys in record order; keys of the answer that the record lacks are dropped;
// - a member is read under its key exactly, else under a key of the answer that differs
//   from it only in ASCII case (the exchange spells a few keys so); the record keeps its
//   own spelling;
// - a missing or null member (or list element) is written empty: "" / 0 / false / null for
//   a list / the record with all its members empty;
// - a member of another kind (a text where a number belongs, an object where a list
//   belongs) fails the whole answer with the decoder's text.
#pragma once

#include <simdjson.h>

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace qex::exchange {

enum class Kind { Text, Int64, UInt64, Flag, Object, ObjectArray, TextArray };

struct Schema;

struct Member {
  std::string_view key;
  Kind kind;
  const Schema* record = nullptr;  // Object and ObjectArray only
  // The exchange's answer often lacks it, and the empty value is what is meant: an answer
  // without it is no sign of a change (vexil --rehearse watches answers for missing members).
  bool mayBeAbsent = false;
};

struct Schema {
  std::span<const Member> members;
};

// Decodes body and writes it along root (an Object or ObjectArray member) as compact JSON.
// Fails with the decoder's text when body is not JSON, its root has another kind, or a
// member has the wrong kind (the text then names the member's place in the answer).
Result<std::string> encodeRecord(std::string_view body, const Member& root);

// The member of obj under key exactly, else under the first key that differs from it only in
// ASCII case; NO_SUCH_FIELD when there is neither.
simdjson::simdjson_result<simdjson::dom::element> findMember(simdjson::dom::object obj,
                                                             std::string_view key);

}  // namespace qex::exchange
