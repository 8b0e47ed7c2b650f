// The printed table of `vexil --check` with each wrapped text joined back into one line, so a
// test can look for a whole detail or hint however the table broke it.
#pragma once

#include <regex>
#include <string>

namespace testsupport {

// A line feed followed by the blanks of a continuation's indent becomes one blank.
inline std::string joinedCheckTable(const std::string& printed) {
  static const std::regex continuation("\n {10,}(?!hint: )");
  return std::regex_replace(printed, continuation, " ");
}

// The text without its blanks: a word longer than a table line (an address) is cut where the
// line ends, and joining the table again puts a blank into it.
inline std::string withoutBlanks(std::string text) {
  std::erase(text, ' ');
  return text;
}

}  // namespace testsupport
