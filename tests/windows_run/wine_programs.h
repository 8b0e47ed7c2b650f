// Windows programs under Wine, for Linux test programs that drive them: wine-run's
// environment names the programs, and each runs in a folder of the test's with its output in
// a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/vexil_process.h"
#include "tests/support/wait.h"

namespace winetest {

using namespace std::chrono_literals;

inline std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A Linux path as a Windows program under Wine reads it (drive Z:).
inline std::string winPath(std::string p) {
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return "Z:" + p;
}

// One Windows program through wine-run, in dir, its output into outFile; stdin is empty.
inline pid_t startWine(const std::string& wineRun, const std::vector<std::string>& args,
                       const std::string& dir, const std::string& outFile) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (chdir(dir.c_str()) != 0) _exit(126);
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  std::vector<char*> argv{const_cast<char*>(wineRun.c_str()), const_cast<char*>("run")};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(wineRun.c_str(), argv.data());
  _exit(127);
}

inline std::optional<int> waitExit(pid_t pid, std::chrono::seconds limit) {
  std::optional<int> status;
  testsupport::waitUntil(
      [&] {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
        return status.has_value();
      },
      limit, 100ms);
  return status;
}

inline void stop(pid_t pid) {
  if (pid <= 0 || kill(pid, 0) != 0) return;
  kill(pid, SIGTERM);
  if (!waitExit(pid, 5s)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// Whether termsim.exe, its output going to termsimOut, has opened its window within limit.
inline bool windowOpened(const std::string& termsimOut, std::chrono::seconds limit = 120s) {
  return testsupport::waitUntil(
      [&] { return testsupport::readFile(termsimOut).find("window open") != std::string::npos; },
      limit, 100ms);
}

// The texts termsim printed, each line's after its time stamp (lines end in CRLF under Wine).
inline std::vector<std::string> printedTexts(const std::string& transcript) {
  std::vector<std::string> out;
  size_t from = 0;
  while (from < transcript.size()) {
    size_t end = transcript.find('\n', from);
    if (end == std::string::npos) end = transcript.size();
    std::string line = transcript.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (const size_t blank = line.find(' '); blank != std::string::npos) {
      out.push_back(line.substr(blank + 1));
    }
    from = end + 1;
  }
  return out;
}

}  // namespace winetest
