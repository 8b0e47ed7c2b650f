// Order batch parsing and the order operations: a batch text as the terminal sends it, and
// the answer the exchange gives to every request ("<batch>\n--\n<status>\n<body>"). The
// lines are cut and routed the way doOrderTask does it, without its pauses between polls.
#include <cstdint>
#include <string>

#include "bridge/hostlink/state.h"
#include "bridge/orders/order_routes.h"
#include "common/text.h"
#include "fuzz/support/fuzz_exchange.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::silenceStdout();
  fuzzsupport::useAnswerServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [batch, answer] = fuzzsupport::splitInput(in, "\n--\n");
  auto [statusText, body] = fuzzsupport::splitInput(answer, "\n");
  const int status = fuzzsupport::statusFromText(statusText);
  fuzzsupport::AnswerServer::instance().setAnswer(status, std::string(body));

  const std::string_view text = batch.substr(std::min<size_t>(10, batch.size()));
  size_t lines = 0;
  for (const std::string& piece : qex::splitAll(text, '%')) {
    if (++lines > 4) break;  // every line costs requests; a few show the routing
    const auto fields = qex::splitAll(piece, ',');
    if (fields.size() < 6) continue;
    if (const auto* route = qex::orders::findRoute(fields[0] + "_" + fields[2])) {
      (void)route->operation(fields, route->flag);
    }
    if (const auto* refresh = qex::orders::findRefresh(fields[0])) {
      const std::string snapshot = refresh->operation({});
      if (snapshot.empty()) __builtin_trap();  // a snapshot is never empty
    }
  }
  return 0;
}
