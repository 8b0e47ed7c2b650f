// Runs the real vexil binary in a working folder for end-to-end tests: its standard output
// and error are captured, its standard input is a pipe, and it is killed on destruction.
// With QEX_WINE_RUN (scripts/wine-run) and QEX_VEXIL_EXE (the mingw tree's vexil.exe) in the
// environment, vexil.exe runs under Wine instead, so one test serves both builds.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

class VexilProcess {
 public:
  // env entries are added to (or replace) the test process's environment; args follow the
  // program name on its command line. The captured output goes to files in outputDir, or in
  // workDir when it is empty (a folder vexil may not write needs another one).
  explicit VexilProcess(const std::string& workDir, std::map<std::string, std::string> env = {},
                        std::vector<std::string> args = {}, std::string outputDir = {});
  ~VexilProcess();
  VexilProcess(const VexilProcess&) = delete;
  VexilProcess& operator=(const VexilProcess&) = delete;

  std::string stdoutText() const;
  std::string stderrText() const;
  bool waitForOutput(std::string_view needle, std::chrono::milliseconds timeout) const;
  // How often needle stands in the standard output so far.
  size_t outputCount(std::string_view needle) const;
  void writeStdin(std::string_view text);
  void closeStdin();
  // The exit status once the process has ended within the timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  bool running();
  void kill();
  pid_t pid() const { return pid_; }

 private:
  std::string outputDir_;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::optional<int> status_;
};

// The vexil binary the tests run.
std::string vexilProgram();

// Reads a whole file; empty when missing.
std::string readFile(const std::string& path);

}  // namespace testsupport
