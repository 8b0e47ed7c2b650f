// Commands through the real doTask: one command text from the terminal, and the answer the
// exchange gives to every request it causes ("<command>\n--\n<status> <weight>\n<body>").
// The command is queued twice, so the second copy meets the weight gates as the first
// answer's weight left them (the answer reports it in every counter's header).
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "bridge/core/context.h"
#include "bridge/hostlink/commands.h"
#include "bridge/market/filters.h"
#include "bridge/streams/stream_tasks.h"
#include "common/text.h"
#include "fuzz/support/fuzz_exchange.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::silenceStdout();
  fuzzsupport::answerServerContext();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto [command, answer] = fuzzsupport::splitInput(in, "\n--\n");
  auto [statusLine, body] = fuzzsupport::splitInput(answer, "\n");
  auto [statusText, weight] = fuzzsupport::splitInput(statusLine, " ");
  const int status = fuzzsupport::statusFromText(statusText);
  fuzzsupport::AnswerServer::instance().setAnswer(status, std::string(body), std::string(weight));

  // Stream commands start tasks that end when the stand-in refuses their handshake (it
  // answers every request as HTTP); each input waits for them, so none outlives it.
  qex::Context& ctx = fuzzsupport::answerServerContext();
  qex::ModuleStates& states = fuzzsupport::answerServerStates();
  // Each input in a minute of its own: every counter reads 0 again.
  static int64_t minutes = 0;
  ctx.usedWeights.setClockOffset(std::chrono::minutes(++minutes));
  states.filterCache.clear();
  while (ctx.cmdq.tryTake()) {
  }
  (void)ctx.cmdq.Enqueue(std::string(command));
  (void)ctx.cmdq.Enqueue(std::string(command));
  qex::doTask(ctx, states, [](std::chrono::milliseconds) {});
  // A failed kline command puts itself back; the scheduler would retry it.
  while (ctx.cmdq.tryTake()) {
  }
  while (qex::streams::runningTasks(*states.streamState) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}
