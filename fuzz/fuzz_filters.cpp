// Exchange information and the filter records: the "FILTER" command against an exchange
// that answers exchangeInfo with the input ("<symbol tokens>\n--\n<body>").
#include <cstdint>
#include <string>

#include "bridge/market/filters.h"
#include "fuzz/support/fuzz_exchange.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::silenceStdout();
  fuzzsupport::answerServerContext();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [tokens, body] = fuzzsupport::splitInput(in, "\n--\n");
  fuzzsupport::AnswerServer::instance().setAnswer(200, std::string(body));
  qex::Context& ctx = fuzzsupport::answerServerContext();
  qex::market::FilterCache& filters = fuzzsupport::answerServerStates().filterCache;
  filters.clear();
  const std::string reply = qex::GetFilter(ctx, filters, {"FILTER", std::string(tokens)});
  if (reply.rfind("CTP#Filter=", 0) != 0 && reply.rfind("CTP#MSG=", 0) != 0) __builtin_trap();
  return 0;
}
