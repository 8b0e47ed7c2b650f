// Runs the real norquil in a temporary terminal folder with fake terminal processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/wait.h"
#include "updater/installer.h"
#include "updater/posix_platform.h"

extern char** environ;

namespace norquil {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// fileSizeLimit: no file the child (or what it starts) writes may grow past this many bytes,
// and SIGXFSZ is ignored, so a write past it fails with EFBIG: a disk that fills up.
pid_t spawn(const std::vector<std::string>& args, int stdoutFd = -1, int stderrFd = -1,
            std::optional<rlim_t> fileSizeLimit = std::nullopt) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (fileSizeLimit) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // Only async-signal-safe calls from here to the exec.
    if (stdoutFd >= 0) dup2(stdoutFd, STDOUT_FILENO);
    if (stderrFd >= 0) dup2(stderrFd, STDERR_FILENO);
    const rlimit limit{*fileSizeLimit, *fileSizeLimit};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (setrlimit(RLIMIT_FSIZE, &limit) == 0 && sigaction(SIGXFSZ, &ignore, nullptr) == 0)
      execv(argv[0], argv.data());
    _exit(127);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

struct Outcome {
  std::vector<std::string> memo;
  int exitCode = -1;
  bool fakesDeadAtFirstLine = false;
  std::string diagnostics;  // what norquil wrote to standard error
};

// QEX/update/norquil, QEX/upgrade/..., QEX/QEXW.exe recording its arguments.
class NorquilEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // ctest's qexw_process lock keeps these cases apart within one run; this lock keeps them
    // apart from another run on the same machine (another build tree), whose norquil would
    // end this case's restarted terminal before it records its arguments.
    processLock_ = open("/tmp/qex-qexw-process.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (processLock_ >= 0) flock(processLock_, LOCK_EX);
    char tmpl[] = "/tmp/norquil-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    qex_ = root_ / "QEX";
    fs::create_directories(qex_ / "update");
    fs::create_directories(qex_ / "upgrade");
    fs::create_directories(qex_ / "plugins");
    fs::copy_file(NORQUIL_BINARY, qex_ / "update" / "norquil");
    writeText(qex_ / "QEXW.exe",
              "#!/bin/sh\n"
              "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/started.tmp\"\n"
              "mv \"$(dirname \"$0\")/started.tmp\" \"$(dirname \"$0\")/started.txt\"\n");
    fs::permissions(qex_ / "QEXW.exe", fs::perms::owner_all);

    // norquil ends every qexw.exe it sees: never run where one that is not ours exists.
    PosixPlatform platform;
    if (!testsupport::waitUntil([&] { return !ProcessExists(platform, kTerminalProcess); }, 10s,
                                50ms)) {
      GTEST_SKIP() << "a process named qexw.exe is running; not touching it";
    }
  }

  void TearDown() override {
    for (pid_t pid : fakes_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
    if (processLock_ >= 0) close(processLock_);
  }

  void upgradeFile(const std::string& name, const std::string& content) {
    writeText(qex_ / "upgrade" / name, content);
  }

  // Two fake terminals, named in different cases of letters.
  void startFakeTerminals() {
    fs::create_directories(root_ / "fake");
    for (const char* name : {"qexw.exe", "QEXW.EXE"}) {
      fs::copy_file("/bin/sleep", root_ / "fake" / name);
      pid_t pid = spawn({(root_ / "fake" / name).string(), "600"});
      ASSERT_GT(pid, 0);
      fakes_.push_back(pid);
    }
    PosixPlatform platform;
    ASSERT_TRUE(testsupport::waitUntil([&] { return ProcessExists(platform, kTerminalProcess); },
                                       10s, 10ms))
        << "fake terminals did not start";
  }

  bool fakesEnded() {
    for (pid_t pid : fakes_) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) != pid) return false;
      if (!WIFSIGNALED(status)) return false;
    }
    fakes_.clear();
    return true;
  }

  Outcome run(std::vector<std::string> args, std::optional<rlim_t> fileSizeLimit = std::nullopt) {
    Outcome result;
    int fds[2];
    if (pipe(fds) != 0) return result;
    args.insert(args.begin(), (qex_ / "update" / "norquil").string());
    const fs::path errors = root_ / "stderr.txt";
    const int errorsFd = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = spawn(args, fds[1], errorsFd, fileSizeLimit);
    close(fds[1]);
    if (errorsFd >= 0) close(errorsFd);
    EXPECT_GT(pid, 0);

    std::string out;
    bool firstLine = false;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (poll(&pfd, 1, 1000) > 0) {
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, size_t(n));
        // The first line is written after the wait for the terminal, before any copy.
        if (!firstLine && out.find('\n') != std::string::npos) {
          firstLine = true;
          result.fakesDeadAtFirstLine = fakesEnded();
        }
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "norquil did not finish";
        kill(pid, SIGKILL);
        break;
      }
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.diagnostics = readText(errors);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) result.memo.push_back(line);
    return result;
  }

  // The recorded arguments of the restarted terminal, or nullopt when it was not started.
  std::optional<std::string> waitForRestart(std::chrono::milliseconds timeout) {
    if (!testsupport::waitUntil([&] { return fs::exists(qex_ / "started.txt"); }, timeout)) {
      return std::nullopt;
    }
    return readText(qex_ / "started.txt");
  }

  std::string target() const { return qex_.string() + "/"; }

  fs::path root_, qex_;
  std::vector<pid_t> fakes_;
  int processLock_ = -1;
};

TEST_F(NorquilEndToEnd, EndsTerminalsCopiesRecordsUserAndRestarts) {
  upgradeFile("a.dll", "new a");
  upgradeFile("b.dll", "new b");
  upgradeFile("c.dll", "new c");
  upgradeFile("norquil.exe", "must not be copied");
  upgradeFile("NorQuil.EXE", "must not be copied");
  fs::create_directories(qex_ / "plugins" / "deep");
  writeText(qex_ / "a.dll", "old a");
  writeText(qex_ / "Config.ini", "[Main]\nlang=zh\n[User]\nugn=old\nremember=1\n");
  startFakeTerminals();

  const std::string first =
      "alice*a.dll%b.dll:plugins%norquil.exe%NorQuil.EXE%c.dll:plugins\\deep%";
  Outcome r = run({first, "v2"});

  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.fakesDeadAtFirstLine) << "copies began before the terminals had ended";
  const std::vector<std::string> memo = {
      first,
      "v2",
      target(),
      "copy a.dll to  success",
      "copy b.dll to pluginssuccess",
      "copy c.dll to plugins\\deepsuccess",
      "copy  to  failed!",
  };
  EXPECT_EQ(r.memo, memo);
  EXPECT_EQ(readText(qex_ / "a.dll"), "new a");
  EXPECT_EQ(readText(qex_ / "plugins" / "b.dll"), "new b");
  EXPECT_EQ(readText(qex_ / "plugins" / "deep" / "c.dll"), "new c");
  EXPECT_FALSE(fs::exists(qex_ / "norquil.exe"));
  EXPECT_FALSE(fs::exists(qex_ / "NorQuil.EXE"));
  EXPECT_EQ(readText(qex_ / "Config.ini"), "[Main]\nlang=zh\n[User]\nugn=alice\nremember=1\n");
  EXPECT_EQ(waitForRestart(20s), "a\n");
}

TEST_F(NorquilEndToEnd, WithoutASuccessfulCopyConfigStaysButTheTerminalRestarts) {
  const std::string config = "[User]\r\nugn=old\r\n";
  writeText(qex_ / "Config.ini", config);
  Outcome r = run({"bob*missing.dll%x.dll:nosuchdir"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.memo, (std::vector<std::string>{"bob*missing.dll%x.dll:nosuchdir", "", target(),
                                              "copy missing.dll to  failed!",
                                              "copy x.dll to nosuchdirfailed!"}));
  EXPECT_EQ(readText(qex_ / "Config.ini"), config);
  EXPECT_EQ(waitForRestart(20s), "a\n");
}

TEST_F(NorquilEndToEnd, AFailedCopySaysWhyOnStandardError) {
  Outcome r = run({"bob*missing.dll"});
  EXPECT_EQ(r.memo, (std::vector<std::string>{"bob*missing.dll", "", target(),
                                              "copy missing.dll to  failed!"}));
  EXPECT_EQ(r.diagnostics, "cannot copy " + target() + "upgrade/missing.dll to " + target() +
                               "missing.dll: open failed: No such file or directory (2)\n");
  EXPECT_EQ(waitForRestart(20s), "a\n");
}

// The disk fills during a copy (a file-size limit of 102,400 bytes): the installed file stays
// whole and nothing is left beside it; the memo says "failed!" and the other items go on.
TEST_F(NorquilEndToEnd, ACopyCutShortLeavesTheInstalledFileWhole) {
  const std::string oldBig(200000, 'o'), newBig(300000, 'n');
  writeText(qex_ / "big.dll", oldBig);
  writeText(qex_ / "plugins" / "big.dll", oldBig);
  upgradeFile("big.dll", newBig);
  upgradeFile("a.dll", "new a");
  const std::string first = "frank*big.dll%big.dll:plugins%a.dll";
  Outcome r = run({first}, 102400);

  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.memo,
            (std::vector<std::string>{first, "", target(), "copy big.dll to  failed!",
                                      "copy big.dll to pluginsfailed!", "copy a.dll to  success"}));
  for (const fs::path& installed : {qex_ / "big.dll", qex_ / "plugins" / "big.dll"}) {
    const std::string now = readText(installed);
    EXPECT_EQ(now.size(), oldBig.size()) << installed;
    EXPECT_TRUE(now == oldBig) << installed << " is no longer the installed file";
  }
  EXPECT_EQ(readText(qex_ / "a.dll"), "new a");
  EXPECT_EQ(readText(qex_ / "Config.ini"), "[User]\nugn=frank\n");
  EXPECT_NE(r.diagnostics.find("big.dll: write failed: File too large (27)"), std::string::npos)
      << r.diagnostics;
  EXPECT_EQ(waitForRestart(20s), "a\n");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(qex_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Config.ini", "QEXW.exe", "a.dll", "big.dll", "plugins",
                                          "started.txt", "update", "upgrade"}));
  EXPECT_EQ(std::distance(fs::directory_iterator(qex_ / "plugins"), fs::directory_iterator()), 1)
      << "something left beside plugins/big.dll";
}

TEST_F(NorquilEndToEnd, AnEmptyListWritesNothingButRestarts) {
  Outcome r = run({"bob*"});
  EXPECT_EQ(r.memo, (std::vector<std::string>{"bob*", "", target()}));
  EXPECT_FALSE(fs::exists(qex_ / "Config.ini"));
  EXPECT_EQ(waitForRestart(20s), "a\n");
}

TEST_F(NorquilEndToEnd, WithoutAStarNothingIsCopiedAndNothingStarted) {
  upgradeFile("a.dll", "new a");
  startFakeTerminals();
  Outcome r = run({"carol", "second"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(r.fakesDeadAtFirstLine);
  EXPECT_EQ(r.memo, (std::vector<std::string>{"carol", "second", target()}));
  EXPECT_FALSE(fs::exists(qex_ / "a.dll"));
  EXPECT_FALSE(fs::exists(qex_ / "Config.ini"));
  EXPECT_EQ(waitForRestart(500ms), std::nullopt);
}

TEST_F(NorquilEndToEnd, TheListIsCutAfter255Characters) {
  // "a.dll%" is 6 characters, so the second item keeps 249 of its letters.
  const std::string cut(249, 'x');
  upgradeFile("a.dll", "new a");
  upgradeFile(cut, "cut name");
  upgradeFile(cut + "x", "one too many");
  const std::string first = "dave*a.dll%" + cut + "xxxxx.dll";
  Outcome r = run({first});
  ASSERT_EQ(r.memo.size(), 5u);
  EXPECT_EQ(r.memo[3], "copy a.dll to  success");
  EXPECT_EQ(r.memo[4], "copy " + cut + " to  success");
  EXPECT_EQ(readText(qex_ / cut), "cut name");
  EXPECT_FALSE(fs::exists(qex_ / (cut + "x")));
  EXPECT_EQ(readText(qex_ / "Config.ini"), "[User]\nugn=dave\n");
  EXPECT_EQ(waitForRestart(20s), "a\n");
}

TEST_F(NorquilEndToEnd, ItemsThatWouldLeaveTheFolderAreRefused) {
  // Each of these would land outside QEX/ if taken literally.
  writeText(qex_ / "evil.dll", "evil");  // reachable as upgrade/../evil.dll
  upgradeFile("ok.dll", "ok");
  upgradeFile("in.dll", "in");
  fs::create_directories(root_ / "out");
  fs::create_directories(qex_ / "plugins" / "inner");
  const std::string outside = (root_ / "out").string();
  const std::string first = "eve*../evil.dll%ok.dll:../out%ok.dll:" + outside +
                            "%..\\evil.dll%ok.dll:plugins/../../out%in.dll:plugins/inner";
  Outcome r = run({first});
  const std::vector<std::string> memo = {
      first,
      "",
      target(),
      "copy ../evil.dll to  failed!",
      "copy ok.dll to ../outfailed!",
      "copy ok.dll to " + outside + "failed!",
      "copy ..\\evil.dll to  failed!",
      "copy ok.dll to plugins/../../outfailed!",
      "copy in.dll to plugins/innersuccess",
  };
  EXPECT_EQ(r.memo, memo);
  EXPECT_FALSE(fs::exists(root_ / "evil.dll"));
  EXPECT_TRUE(fs::is_empty(root_ / "out"));
  EXPECT_EQ(readText(qex_ / "plugins" / "inner" / "in.dll"), "in");
  EXPECT_EQ(readText(qex_ / "Config.ini"), "[User]\nugn=eve\n");
  EXPECT_EQ(waitForRestart(20s), "a\n");
}

}  // namespace
}  // namespace norquil
