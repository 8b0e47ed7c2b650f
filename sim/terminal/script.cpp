#include "sim/terminal/script.h"

#include <cmath>
#include <cstdlib>
#include <optional>

namespace termsim {
namespace {

std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r\n";
  const size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

std::optional<double> parseSeconds(std::string_view s) {
  if (s.empty() || s.size() > 30) return std::nullopt;
  const std::string copy(s);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size() || !std::isfinite(v) || v < 0 || v > 86400) {
    return std::nullopt;
  }
  return v;
}

// Splits "word rest" at the first blank.
std::pair<std::string_view, std::string_view> firstWord(std::string_view s) {
  const size_t sp = s.find_first_of(" \t");
  if (sp == std::string_view::npos) return {s, {}};
  return {s.substr(0, sp), trim(s.substr(sp))};
}

}  // namespace

qex::Result<Step> parseStep(std::string_view line) {
  // A line break inside a command would be invisible in the transcript; drop the CR of
  // scripts written on Windows.
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  const std::string_view t = trim(line);
  Step step;
  if (t.empty() || t[0] == '#') return step;

  auto [word, rest] = firstWord(t);
  if (word == "quit" || word == "exit") {
    step.kind = StepKind::Quit;
    return step;
  }
  if (word == "send") {
    if (rest.empty()) return qex::fail("send needs a text");
    step.kind = StepKind::Send;
    step.text = std::string(rest);
    return step;
  }
  if (word == "order") {
    if (rest.empty())
      return qex::fail("order needs a batch body, e.g. order S,BTCUSDT,KD,0.001,1,a");
    step.kind = StepKind::Order;
    step.text = std::string(rest);
    return step;
  }
  if (word == "wait") {
    auto s = parseSeconds(rest);
    if (!s) return qex::fail("wait needs a number of seconds, e.g. wait 2.5");
    step.kind = StepKind::Wait;
    step.seconds = *s;
    return step;
  }
  if (word == "close-target") {
    step.kind = StepKind::CloseTarget;
    step.seconds = kDefaultExpectSeconds;
    if (!rest.empty()) {
      auto s = parseSeconds(rest);
      if (!s) return qex::fail("close-target: the time limit must be a number of seconds");
      step.seconds = *s;
    }
    return step;
  }
  if (word == "fail-on") {
    std::string_view text = rest;
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
      text = text.substr(1, text.size() - 2);
    }
    if (text.empty()) return qex::fail("fail-on needs a text, e.g. fail-on <APIError>");
    step.kind = StepKind::FailOn;
    step.text = std::string(text);
    return step;
  }
  if (word == "expect") {
    std::string_view after;
    if (!rest.empty() && rest[0] == '"') {
      const size_t close = rest.find('"', 1);
      if (close == std::string_view::npos) return qex::fail("expect: missing closing quote");
      step.text = std::string(rest.substr(1, close - 1));
      after = trim(rest.substr(close + 1));
    } else {
      auto [prefix, tail] = firstWord(rest);
      step.text = std::string(prefix);
      after = tail;
    }
    if (step.text.empty()) return qex::fail("expect needs a message prefix");
    step.seconds = kDefaultExpectSeconds;
    if (!after.empty()) {
      auto s = parseSeconds(after);
      if (!s) return qex::fail("expect: the time limit must be a number of seconds");
      step.seconds = *s;
    }
    step.kind = StepKind::Expect;
    return step;
  }
  step.kind = StepKind::Send;
  step.text = std::string(t);
  return step;
}

}  // namespace termsim
