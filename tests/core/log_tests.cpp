#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/core/log.h"
#include "tests/support/temp_dir.h"

namespace qex {
namespace {

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Stream tasks are detached and keep logging while start-up (or a test) points the log at
// another file: the swap must neither tear a line nor lose the sink under a writer.
TEST(Log, RepointedWhileSeveralThreadsWrite) {
  const testsupport::TempDir dir("log-repoint");
  constexpr int kWriters = 4;
  constexpr int kFiles = 20;
  log::init(dir.file("0.log"));

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; !stop.load(); ++n) {
        VLOG("writer", w, "line", n);
        written.fetch_add(1);
      }
    });
  }
  for (int f = 1; f <= kFiles; ++f) {
    // Each file gets lines of its own before the next one takes over.
    const int before = written.load();
    while (written.load() < before + kWriters) std::this_thread::yield();
    log::init(dir.file(std::to_string(f) + ".log"));
  }
  stop = true;
  for (auto& t : writers) t.join();
  VLOG("after the writers");
  log::flush();

  const std::regex whole(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_tests\.cpp:\d+: writer \d line \d+)");
  size_t total = 0;
  for (int f = 0; f <= kFiles; ++f) {
    const auto lines = linesOf(dir.file(std::to_string(f) + ".log"));
    for (size_t i = 0; i < lines.size(); ++i) {
      if (f == kFiles && i + 1 == lines.size()) {
        EXPECT_NE(lines[i].find(" log_tests.cpp:"), std::string::npos) << lines[i];
        EXPECT_NE(lines[i].find(": after the writers"), std::string::npos) << lines[i];
        continue;
      }
      EXPECT_TRUE(std::regex_match(lines[i], whole)) << f << ".log: " << lines[i];
      ++total;
    }
  }
  // Every line went to exactly one of the files; the last one of all went to the last file.
  EXPECT_EQ(total, static_cast<size_t>(written.load()));
  log::init("/dev/null");  // lets go of the folder's last file
}

}  // namespace
}  // namespace qex
