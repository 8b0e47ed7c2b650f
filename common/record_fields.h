// Checks on exchange texts before they go into the terminal's records, whose fields are
// separated by "," and whose records by ";": a text holding either would add or shift
// fields. JSON replies are encoded and need none of this.
#pragma once

#include <string>
#include <string_view>

namespace qex {

// A decimal number as the exchange writes prices and quantities: -?[0-9]+(\.[0-9]+)?
inline bool isRecordNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (!digits()) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  ++i;
  return digits() && i == s.size();
}

// A name (symbol, asset) that cannot split a record: no ",", ";" or NUL.
inline bool isRecordName(std::string_view s) {
  return s.find_first_of(std::string_view(",;\0", 3)) == std::string_view::npos;
}

// The text with blanks, control bytes, "\" and bytes above 0x7e written as \xNN, so that an
// outside text stays on its one log line.
inline std::string visibleText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c > 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace qex
