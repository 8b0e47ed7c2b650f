#include "tests/support/vexil_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

extern char** environ;

namespace testsupport {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

std::string vexilProgram() {
  return VEXIL_PATH;
}

VexilProcess::VexilProcess(const std::string& workDir, std::map<std::string, std::string> env,
                           std::vector<std::string> args, std::string outputDir)
    : outputDir_(outputDir.empty() ? workDir : std::move(outputDir)) {
  int in[2];
  if (pipe(in) != 0) throw std::runtime_error("pipe failed");
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string out = outputDir_ + "/vexil.stdout";
  const std::string err = outputDir_ + "/vexil.stderr";

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (chdir(workDir.c_str()) != 0) _exit(127);
    dup2(in[0], 0);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    close(in[0]);
    close(in[1]);
    // QEX_WINE_RUN and QEX_VEXIL_EXE: the Windows build's vexil.exe under Wine instead.
    const char* wineRun = std::getenv("QEX_WINE_RUN");
    const char* vexilExe = std::getenv("QEX_VEXIL_EXE");
    const bool wine = wineRun != nullptr && *wineRun != '\0' && vexilExe != nullptr;
    std::vector<char*> argv;
    if (wine) {
      argv = {const_cast<char*>(wineRun), const_cast<char*>("run"), const_cast<char*>(vexilExe)};
    } else {
      argv = {const_cast<char*>(VEXIL_PATH)};
    }
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in[0]);
  stdinFd_ = in[1];
}

VexilProcess::~VexilProcess() {
  kill();
  if (stdinFd_ >= 0) close(stdinFd_);
}

std::string VexilProcess::stdoutText() const {
  return readFile(outputDir_ + "/vexil.stdout");
}
std::string VexilProcess::stderrText() const {
  return readFile(outputDir_ + "/vexil.stderr");
}

size_t VexilProcess::outputCount(std::string_view needle) const {
  const std::string out = stdoutText();
  size_t n = 0;
  for (size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1)) ++n;
  return n;
}

bool VexilProcess::waitForOutput(std::string_view needle, std::chrono::milliseconds timeout) const {
  return waitUntil([&] { return stdoutText().find(needle) != std::string::npos; }, timeout);
}

void VexilProcess::writeStdin(std::string_view text) {
  if (stdinFd_ < 0) return;
  (void)!write(stdinFd_, text.data(), text.size());
}

void VexilProcess::closeStdin() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
}

std::optional<int> VexilProcess::waitExit(std::chrono::milliseconds timeout) {
  waitUntil(
      [&] {
        int st = 0;
        if (!status_ && waitpid(pid_, &st, WNOHANG) == pid_) {
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        return status_.has_value();
      },
      timeout);
  return status_;
}

bool VexilProcess::running() {
  return !waitExit(std::chrono::milliseconds(0)).has_value();
}

void VexilProcess::kill() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    waitExit(std::chrono::seconds(10));
  }
}

}  // namespace testsupport
