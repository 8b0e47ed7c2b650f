// Reading INI text: "[section]" headers and "name = value" (or "name: value") lines.
//
// The rules Windows editors and our users rely on: no limit on a line's length (an RSA key
// body is one line of 1,600 characters or more); a UTF-8 byte-order mark and CRLF line ends
// accepted; blanks around section names, names and values trimmed; whole-line comments
// starting with ';' or '#', and inline comments starting with ';' after a blank; the first
// '=' or ':' separates a name from its value, so a value keeps any later '=' (Base64
// padding). Lines end in CRLF, LF or a lone CR (old Mac editors). A section header without
// its ']', a header followed by anything but blanks or a comment ("[endpoints] environment=
// demo" would otherwise drop the setting), and a line that is neither a header nor a
// name/value pair are errors naming their line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace qex {

struct IniEntry {
  std::string section;
  std::string name;
  std::string value;
  size_t line = 0;         // the line of name=value, counted from 1
  size_t sectionLine = 0;  // the line of its section's header; 0 before any header
};

namespace ini_detail {

inline bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Cuts an inline comment: a ';' at the start or after a blank.
inline std::string_view cutInlineComment(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == ';' && (i == 0 || isBlank(s[i - 1]))) return s.substr(0, i);
  }
  return s;
}

// One line of a text: its content and its own line end ("\r\n", "\n", "\r", or empty for a
// last line without one).
struct Line {
  std::string_view content;
  std::string_view end;
};

// Takes the first line off text.
inline Line takeLine(std::string_view& text) {
  const size_t end = text.find_first_of("\r\n");
  if (end == std::string_view::npos) {
    const Line last{text, {}};
    text = {};
    return last;
  }
  const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
  const Line line{text.substr(0, end), text.substr(end, crlf ? 2 : 1)};
  text.remove_prefix(end + line.end.size());
  return line;
}

}  // namespace ini_detail

// Every name/value pair in file order, or "syntax error on line N" for the first bad line.
inline Result<std::vector<IniEntry>> parseIni(std::string_view text) {
  using namespace ini_detail;
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());

  std::vector<IniEntry> entries;
  std::string section;
  size_t sectionLine = 0;
  size_t lineNo = 0;
  while (!text.empty()) {
    ++lineNo;
    std::string_view line = takeLine(text).content;

    line = trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    const auto error = [&] { return fail("syntax error on line " + std::to_string(lineNo)); };
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) return error();
      const std::string_view after = trim(line.substr(close + 1));
      if (!after.empty() && after.front() != ';' && after.front() != '#') return error();
      section = std::string(trim(line.substr(1, close - 1)));
      sectionLine = lineNo;
      continue;
    }
    line = trim(cutInlineComment(line));
    const size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) return error();
    entries.push_back(IniEntry{section, std::string(trim(line.substr(0, sep))),
                               std::string(trim(line.substr(sep + 1))), lineNo, sectionLine});
  }
  return entries;
}

}  // namespace qex
