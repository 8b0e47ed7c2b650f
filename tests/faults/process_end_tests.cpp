// The log is written from stream tasks until the very end of the process: ending the
// process while they write must neither crash nor lose the exit status.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "bridge/core/log.h"

namespace {

TEST(ProcessEnd, ThreadsStillLoggingWhenTheProcessEnds) {
  EXPECT_EXIT(
      {
        std::atomic<int> lines{0};
        for (int t = 0; t < 4; ++t) {
          std::thread([&lines] {
            for (;;) {
              VLOG("stream line", lines.fetch_add(1));
            }
          }).detach();
        }
        while (lines.load() < 1000) std::this_thread::yield();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
