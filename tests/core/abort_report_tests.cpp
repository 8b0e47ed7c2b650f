#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "tests/support/temp_dir.h"

namespace qex {
namespace {

std::vector<std::string> linesOf(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string localDate() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y/%m/%d", &local);
  return text;
}

// What ends the process, and the reason its line must give.
struct AbortCase {
  const char* name;
  void (*end)();
  const char* reason;
};

const AbortCase kAbortCases[] = {
    // A library's failed check: BoringSSL's BSSL_CHECK calls abort() and says nothing.
    {"LibraryCheck", [] { std::abort(); },
     "an internal check of the program or of a library it links failed"},
    // An exception leaving a task's thread.
    {"UncaughtException",
     [] { std::thread([] { throw std::runtime_error("pool lock failed"); }).join(); },
     "an exception nobody caught: pool lock failed"},
};

class AbortReport : public ::testing::TestWithParam<AbortCase> {};

// The line comes on the error stream and after what the log already held, in the log's
// format, with the local date, and the process still ends by SIGABRT.
TEST_P(AbortReport, LeavesOneLineOnTheErrorStreamAndInTheLog) {
  const testsupport::TempDir dir("abort-report");
  const std::string log = dir.file("debug.log");
  std::ofstream(log) << "2026/12/16 10:00:00 startup.cpp:1: environment = production\n";
  const AbortCase& c = GetParam();
  const std::string before = localDate();
  EXPECT_EXIT(
      {
        os::reportAborts(log);
        c.end();
      },
      ::testing::KilledBySignal(SIGABRT),
      std::string("ended by abort\\(\\): ") +
          std::regex_replace(c.reason, std::regex(R"([()])"), R"(\$&)"));
  const std::string after = localDate();

  const auto lines = linesOf(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "2026/12/16 10:00:00 startup.cpp:1: environment = production");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lines[1], m,
      std::regex(
          R"((\d{4}/\d\d/\d\d) \d\d:\d\d:\d\d abort_report\.cpp:\d+: ended by abort\(\): (.*))")))
      << lines[1];
  EXPECT_TRUE(m[1] == before || m[1] == after)
      << m[1] << " is neither " << before << " nor " << after;
  EXPECT_EQ(m[2], c.reason);
}

INSTANTIATE_TEST_SUITE_P(Causes, AbortReport, ::testing::ValuesIn(kAbortCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a log file the line still reaches the error stream.
TEST(AbortReportConsoleOnly, WritesToTheErrorStream) {
  EXPECT_EXIT(
      {
        os::reportAborts("");
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "abort_report\\.cpp:[0-9]+: ended by abort\\(\\)");
}

}  // namespace
}  // namespace qex
