// What the fuzz targets share: a quiet log, and an in-process stand-in for the exchange that
// answers every HTTP request on loopback with whatever the current input asks for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/core/context.h"
#include "bridge/hostlink/module_states.h"

namespace fuzzsupport {

// vexil's log writes to standard output; the fuzzer's own report goes to standard error.
void silenceStdout();

// A loopback HTTP/1.1 server (keep-alive, any path, any method) that answers every request
// with the answer set last; a weight, when not empty, in every weight header (the spot API's
// two, the /sapi ones). Started on first use; lives for the whole process.
class AnswerServer {
 public:
  static AnswerServer& instance();
  int port() const { return port_; }
  void setAnswer(int status, std::string body, std::string weight = {});

 private:
  AnswerServer();
  void serve(int fd);
  int port_ = 0;
};

// The fuzz target's one context, made on first use: the three exchange clients (with a freshly
// made Ed25519 key, so signed requests are really built and sent), the stream endpoints and
// the weight transport point at the AnswerServer; texts for the terminal are dropped.
qex::Context& answerServerContext();

// The module states beside it, made on first use: the stream connection budgets are
// unbounded (the stand-in has no connection limit).
qex::ModuleStates& answerServerStates();

// Splits an input at the first occurrence of sep: the text before it and after it (all of
// the input and an empty text when sep is missing).
std::pair<std::string_view, std::string_view> splitInput(std::string_view in, std::string_view sep);

// The HTTP status an input asks the answer server for: a decimal from 200 to 599, else 200.
int statusFromText(std::string_view text);

}  // namespace fuzzsupport
