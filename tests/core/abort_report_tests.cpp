#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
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

// SIGABRT sent by another process (kill -ABRT): the line names that process, not a failed
// check, and the process ends right after it; were the handler to return, the process would
// go on where the signal found it.
TEST(AbortReportSignal, FromAnotherProcessEndsTheProcessAfterItsLine) {
  const testsupport::TempDir dir("abort-signal");
  const std::string log = dir.file("debug.log");
  const std::string senderFile = dir.file("sender");
  EXPECT_EXIT(
      {
        os::reportAborts(log);
        // Held back until the wait below, so that it cannot come before the wait begins.
        sigset_t abortOnly;
        sigemptyset(&abortOnly);
        sigaddset(&abortOnly, SIGABRT);
        sigprocmask(SIG_BLOCK, &abortOnly, nullptr);
        const pid_t self = getpid();
        const pid_t sender = fork();
        if (sender == 0) {
          kill(self, SIGABRT);
          _exit(0);
        }
        std::ofstream(senderFile) << sender;
        sigset_t none;
        sigemptyset(&none);
        sigsuspend(&none);  // returns only when a handler returns
        std::fputs("went on after the signal\n", stderr);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "ended by SIGABRT from process [0-9]+");

  const auto lines = linesOf(log);
  ASSERT_EQ(lines.size(), 1u);
  std::string sender;
  std::ifstream(senderFile) >> sender;
  ASSERT_FALSE(sender.empty());
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d abort_report\.cpp:\d+: ended by SIGABRT from process )" +
          sender)))
      << lines[0];
}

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
