// README's lines for a working folder by hand, taken from README.md and run as printed against
// this tree's exsim and vexil: once the exsim line returns, the folder is complete and the
// server answers, in a fresh folder and in one a stopped run left behind; README's stop line
// ends the server. A detached start that fails says why, exits non-zero and leaves no
// config.ini behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/exsim_harness.h"
#include "tests/support/refusing_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vexil_process.h"
#include "tests/support/wait.h"

#ifndef QEX_README
#error "QEX_README must name README.md"
#endif

namespace {

using namespace std::chrono_literals;
using testsupport::readFile;

constexpr char kSection[] = "A working folder for a run by hand";
constexpr char kReadmeFolder[] = "/tmp/vexil-run";

// The indented blocks of README's section `heading`, each as one text.
std::vector<std::string> readmeBlocks(const std::string& heading) {
  std::ifstream in(QEX_README);
  std::vector<std::string> blocks;
  std::string line;
  bool inSection = false, inBlock = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) {
      if (inSection) break;
      inSection = line == "## " + heading;
      continue;
    }
    const bool code = inSection && line.rfind("    ", 0) == 0;
    if (code && !inBlock) blocks.emplace_back();
    if (code) blocks.back() += line.substr(4) + "\n";
    inBlock = code;
  }
  return blocks;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

struct Ran {
  int status = -1;  // the exit status; -1 when it did not end or ended by a signal
  std::string out;  // standard output and error
};

// Runs argv in dir. Its output comes through a pipe read to the end, so a server that kept
// the command's output open would hold this up: that counts as a failure (after a bound far
// beyond any normal run).
Ran run(const std::string& dir, std::vector<std::string> argv) {
  Ran r;
  int fds[2];
  if (::pipe(fds) != 0) return r;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (::chdir(dir.c_str()) == 0) ::execvp(args[0], args.data());
    _exit(127);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  char buf[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      r.out += "\n[still open after 120 s]";
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    r.out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

// The detached servers end up as this process's children (it reaps orphans), so that a test
// can wait for one to end and none outlives the test.
class ByHandRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // A checkout as README's lines expect it, holding this tree's programs.
    namespace fs = std::filesystem;
    const fs::path release = fs::path(root_.path()) / "build" / "release";
    fs::create_directories(release / "sim" / "exchange");
    fs::create_directories(release / "bridge");
    fs::create_symlink(exsimProgram(), release / "sim" / "exchange" / "exsim");
    fs::create_symlink(testsupport::vexilProgram(), release / "bridge" / "vexil");
  }
  void TearDown() override {
    for (pid_t pid : servers_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  }

  // The server's exit status once it has ended within the bound.
  std::optional<int> serverEnd(pid_t pid) {
    int status = 0;
    if (!testsupport::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s))
      return std::nullopt;
    servers_.erase(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testsupport::TempDir root_{"by-hand"};
  std::set<pid_t> servers_;
};

struct RoundsCase {
  const char* name;
  bool reuse;  // one folder for every round, holding the last round's files
};

TEST_F(ByHandRun, ReadmeLinesNeverRaceTheFolder) {
  const auto blocks = readmeBlocks(kSection);
  ASSERT_EQ(blocks.size(), 2u) << "README's section \"" << kSection
                               << "\" should hold the start lines and the stop line";
  const std::string& start = blocks[0];
  const std::string& stop = blocks[1];
  ASSERT_NE(start.find(kReadmeFolder), std::string::npos) << start;
  ASSERT_NE(stop.find(kReadmeFolder), std::string::npos) << stop;

  const RoundsCase cases[] = {{"fresh", false}, {"reused", true}};
  // The listening line and the server's process id, as the exsim line prints them.
  const std::regex printed("exsim listening on 127\\.0\\.0\\.1:([0-9]+)\n.* process ([0-9]+) ");
  for (const auto& c : cases) {
    for (int round = 0; round < 30; ++round) {
      SCOPED_TRACE(std::string(c.name) + " folder, round " + std::to_string(round));
      const std::string folder =
          root_.file(std::string(c.name) + (c.reuse ? "" : "-" + std::to_string(round)));
      const std::string ini = folder + "/config.ini";
      ASSERT_EQ(std::filesystem::exists(ini), c.reuse && round > 0);

      const Ran started =
          run(root_.path(), {"bash", "-e", "-c", replaceAll(start, kReadmeFolder, folder)});
      std::smatch m;
      ASSERT_TRUE(std::regex_search(started.out, m, printed)) << started.out;
      const std::string port = m[1];
      const pid_t pid = std::stoi(m[2]);
      servers_.insert(pid);
      EXPECT_EQ(readFile(folder + "/exsim.pid"), std::to_string(pid) + "\n");
      // vexil --check, the last line, passed against the folder as the exsim line left it.
      ASSERT_EQ(started.status, 0) << started.out;

      const std::string text = readFile(ini);
      EXPECT_EQ(text.rfind("[config]\napikey=", 0), 0u) << text;
      EXPECT_NE(text.find("\nspot=https://127.0.0.1:" + port + "\n"), std::string::npos) << text;
      EXPECT_TRUE(text.ends_with("\nca_file=sim-ca.pem\n")) << text;
      const HttpAnswer answer = simHttpCall("GET", "https://127.0.0.1:" + port + "/api/v3/time",
                                            folder + "/sim-ca.pem", {}, "", false);
      EXPECT_EQ(answer.status, 200) << answer.error << answer.body;

      const Ran stopped =
          run(root_.path(), {"bash", "-e", "-c", replaceAll(stop, kReadmeFolder, folder)});
      ASSERT_EQ(stopped.status, 0) << stopped.out;
      ASSERT_EQ(serverEnd(pid), 0) << "README's stop line should end the server";
    }
  }
}

struct FailedStart {
  const char* name;
  std::vector<std::string> args;  // after the program; "{port}" a taken port, "{dir}" a folder
  int status;
  const char* says;   // "{port}" as above
  bool staleRemoved;  // the last run's config.ini in {dir} is gone
};

TEST_F(ByHandRun, FailedDetachedStartSaysWhyAndLeavesNoConfig) {
  const testsupport::RefusingPort taken;
  const std::string port = std::to_string(taken.port());
  const FailedStart cases[] = {
      {"port taken",
       {"--port", "{port}", "--write-config", "{dir}", "--detach"},
       1,
       "exsim: cannot listen on 127.0.0.1:{port}:",
       true},
      {"no folder", {"--port", "0", "--detach"}, 2, "--detach needs --write-config DIR", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = root_.file(c.name);
    std::filesystem::create_directories(dir);
    const std::string stale = "[config]\napikey=last-run\n";
    std::ofstream(dir + "/config.ini") << stale;
    std::vector<std::string> argv = {exsimProgram()};
    for (const auto& a : c.args)
      argv.push_back(replaceAll(replaceAll(a, "{port}", port), "{dir}", dir));

    const Ran r = run(dir, argv);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(replaceAll(c.says, "{port}", port)), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("exsim listening"), std::string::npos) << r.out;
    EXPECT_EQ(readFile(dir + "/config.ini"), c.staleRemoved ? "" : stale);
    EXPECT_FALSE(std::filesystem::exists(dir + "/exsim.pid"));
  }
}

}  // namespace
