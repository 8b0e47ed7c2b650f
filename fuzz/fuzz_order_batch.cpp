// Order batches through the real doOrderTask: a batch text as the terminal sends it, and the
// answer the exchange gives to every request ("<batch>\n--\n<status>\n<body>"). The batch is
// queued as the window would queue it and taken by doOrderTask's polls; its waits are skipped.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/core/terminal_port.h"
#include "bridge/hostlink/order_batch.h"
#include "common/text.h"
#include "fuzz/support/fuzz_exchange.h"

namespace {
std::vector<std::string>& sent() {
  static auto* texts = new std::vector<std::string>;
  return *texts;
}
struct RecordingPort final : qex::TerminalPort {
  void send(std::string_view s) override { sent().emplace_back(s); }
};
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::silenceStdout();
  fuzzsupport::answerServerContext().terminal = std::make_shared<RecordingPort>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [batch, answer] = fuzzsupport::splitInput(in, "\n--\n");
  auto [statusText, body] = fuzzsupport::splitInput(answer, "\n");
  const int status = fuzzsupport::statusFromText(statusText);
  fuzzsupport::AnswerServer::instance().setAnswer(status, std::string(body));

  // Every line costs requests; the first four show the routing.
  std::string text(batch);
  size_t cut = 0;
  for (int lines = 0; lines < 4 && cut != std::string::npos; ++lines) {
    cut = text.find('%', cut == 0 ? 0 : cut + 1);
  }
  if (cut != std::string::npos) text.resize(cut);

  qex::Context& ctx = fuzzsupport::answerServerContext();
  sent().clear();
  while (ctx.cmdOrderQ.tryTake()) {
  }
  (void)ctx.cmdOrderQ.Enqueue(text);
  qex::doOrderTask(ctx, fuzzsupport::answerServerStates().orderState,
                   [](std::chrono::milliseconds) {});
  if (!ctx.cmdOrderQ.isEmpty()) __builtin_trap();  // the first poll takes the batch
  // Ten polls; every message sent is a text the terminal can read (never empty).
  if (std::count(sent().begin(), sent().end(), "CTP#getorder") != 10) __builtin_trap();
  for (const auto& m : sent()) {
    if (m.empty()) __builtin_trap();
  }
  return 0;
}
