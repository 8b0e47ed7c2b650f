#include "updater/ini_text.h"

#include <vector>

namespace norquil {
namespace {

std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// True for a "[name]" line; `name` gets the name.
bool sectionName(std::string_view line, std::string_view& name) {
  std::string_view t = trim(line);
  if (t.size() < 2 || t.front() != '[') return false;
  size_t close = t.find(']');
  if (close == std::string_view::npos) return false;
  name = trim(t.substr(1, close - 1));
  return true;
}

bool keyName(std::string_view line, std::string_view& name) {
  std::string_view t = trim(line);
  if (t.empty() || t.front() == ';' || t.front() == '#') return false;
  size_t eq = t.find('=');
  if (eq == std::string_view::npos) return false;
  name = trim(t.substr(0, eq));
  return true;
}

}  // namespace

std::string_view singleLineValue(std::string_view value) {
  return value.substr(0, value.find_first_of("\r\n"));
}

std::string setIniValue(std::string_view content, std::string_view section, std::string_view key,
                        std::string_view value) {
  value = singleLineValue(value);
  const std::string eol = content.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const std::string entry = std::string(key) + "=" + std::string(value);

  // Lines without their '\n'; a '\r' stays with its line so untouched lines come back as they were.
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) nl = content.size();
    lines.emplace_back(content.substr(start, nl - start));
    start = nl + 1;
  }
  const bool endsWithNewline = content.empty() || content.back() == '\n';

  long sectionLine = -1;
  long lastFilled = -1;  // last non-empty line of our section
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    if (sectionName(lines[i], name)) {
      if (sectionLine >= 0) break;  // our section has ended
      if (sameName(name, section)) sectionLine = lastFilled = long(i);
      continue;
    }
    if (sectionLine < 0) continue;
    if (keyName(lines[i], name) && sameName(name, key)) {
      const bool cr = !lines[i].empty() && lines[i].back() == '\r';
      lines[i] = entry + (cr ? "\r" : "");
      sectionLine = -2;  // done
      break;
    }
    if (!trim(lines[i]).empty()) lastFilled = long(i);
  }

  std::string out;
  auto emit = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      out += lines[i];
      if (i + 1 < lines.size() || endsWithNewline) out += '\n';
    }
  };

  if (sectionLine == -2) {
    emit(0, lines.size());
  } else if (sectionLine >= 0) {
    emit(0, size_t(lastFilled) + 1);
    if (size_t(lastFilled) + 1 == lines.size() && !endsWithNewline) out += eol;
    out += entry + eol;
    emit(size_t(lastFilled) + 1, lines.size());
  } else {
    emit(0, lines.size());
    if (!out.empty() && out.back() != '\n') out += eol;
    out += "[" + std::string(section) + "]" + eol + entry + eol;
  }
  return out;
}

}  // namespace norquil
