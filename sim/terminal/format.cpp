#include "sim/terminal/format.h"

#include <cstdio>

#include "sim/terminal/platform.h"

namespace termsim {

std::string stamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  const std::tm tm = localTime(system_clock::to_time_t(t));
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms));
  return buf;
}

std::string fold(std::string_view text, size_t limit, size_t keep) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = keep < text.size() ? keep : text.size();
  // Back up over continuation bytes so the cut falls on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + " … (" + std::to_string(text.size()) + " bytes)";
}

std::optional<std::string> prettyJson(std::string_view json) {
  size_t start = 0;
  while (start < json.size() && (json[start] == ' ' || json[start] == '\n')) ++start;
  if (start == json.size() || (json[start] != '{' && json[start] != '[')) return std::nullopt;

  std::string out;
  std::string closers;  // expected closing brackets, innermost last
  bool inString = false;
  bool escaped = false;
  auto newline = [&]() {
    out += '\n';
    out.append(closers.size() * 2, ' ');
  };
  for (size_t i = start; i < json.size(); ++i) {
    const char c = json[i];
    const bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    if (!inString && !blank && i > start && closers.empty()) return std::nullopt;  // trailing
    if (inString) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        // Empty containers stay on one line.
        size_t j = i + 1;
        while (j < json.size() && (json[j] == ' ' || json[j] == '\n')) ++j;
        if (j < json.size() && json[j] == close) {
          out += c;
          out += close;
          i = j;
          break;
        }
        out += c;
        closers += close;
        newline();
        break;
      }
      case '}':
      case ']':
        if (closers.empty() || closers.back() != c) return std::nullopt;
        closers.pop_back();
        newline();
        out += c;
        break;
      case ',':
        if (closers.empty()) return std::nullopt;
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      case ' ':
      case '\n':
      case '\r':
      case '\t':
        break;
      default:
        if (closers.empty()) return std::nullopt;  // something after the value
        out += c;
    }
  }
  if (inString || !closers.empty()) return std::nullopt;
  return out;
}

std::string display(std::string_view text, bool pretty) {
  if (pretty) {
    const size_t eq = text.find('=');
    if (eq != std::string_view::npos) {
      if (auto p = prettyJson(text.substr(eq + 1))) {
        return std::string(text.substr(0, eq + 1)) + " (" + std::to_string(text.size()) +
               " bytes)\n" + *p;
      }
    }
  }
  return fold(text);
}

}  // namespace termsim
