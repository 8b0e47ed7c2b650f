// Commands through the real doTask: one command text from the terminal, and the answer the
// exchange gives to every request it causes ("<command>\n--\n<status> <weight>\n<body>").
// The command is queued twice, so the second copy meets the weight gate as the first
// answer's weight left it (closed from 1000 on).
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "bridge/hostlink/commands.h"
#include "bridge/hostlink/state.h"
#include "bridge/market/filters.h"
#include "bridge/streams/stream_connection.h"
#include "common/text.h"
#include "fuzz/support/fuzz_exchange.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::silenceStdout();
  fuzzsupport::useAnswerServer();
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
  qex::WUSED = 0;
  qex::resetFilterCachesForTest();
  while (qex::cmdq.tryTake()) {
  }
  (void)qex::cmdq.Enqueue(std::string(command));
  (void)qex::cmdq.Enqueue(std::string(command));
  qex::doTask([](std::chrono::milliseconds) {});
  // A failed kline command puts itself back; the scheduler would retry it.
  while (qex::cmdq.tryTake()) {
  }
  while (qex::streams::runningTasks() > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}
