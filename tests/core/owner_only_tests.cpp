// The files vexil writes are readable by their owner alone, whatever the umask and whatever
// the file was before; and os::FileLock: one holder at a time, a wait with a limit, let go
// when its holder ends, however it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "bridge/core/attempt_file.h"
#include "bridge/core/log.h"
#include "platform/os.h"
#include "tests/support/temp_dir.h"

namespace qex {
namespace {

using namespace std::chrono_literals;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files are made as the widest umask would let them: only the writer's own care narrows them.
class OwnerOnly : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(0); }
  void TearDown() override { ::umask(oldMask_); }

  testsupport::TempDir dir_{"owner-only"};
  mode_t oldMask_ = 0;
};

TEST_F(OwnerOnly, EveryWriterLeavesModeSixHundredOnNewAndWorldReadableFiles) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> write;
    const char* content;  // what the file holds afterwards
  } cases[] = {
      {"writeFileReplacing",
       [](const std::string& p) { return os::writeFileReplacing(p, "new").ok(); }, "new"},
      {"makeOwnerOnlyFile keeping the content",
       [](const std::string& p) { return os::makeOwnerOnlyFile(p, false).ok(); }, nullptr},
      {"makeOwnerOnlyFile emptying it",
       [](const std::string& p) { return os::makeOwnerOnlyFile(p, true).ok(); }, ""},
      {"debug.log by log::init",
       [](const std::string& p) {
         log::init(p);
         VLOG("a line");
         log::init(p + ".next");  // let go of the file under test
         return true;
       },
       nullptr},
      {"stream-attempts.txt by AttemptFile",
       [](const std::string& p) {
         const auto admitted = AttemptFile(p).admit(Family::Spot, 10, std::chrono::minutes(5),
                                                    AttemptFile::WallClock::now());
         return admitted.ok() && !*admitted;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    for (const bool existed : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (existed ? ", over a file of mode 666" : ", new"));
      const std::string path = dir_.file(std::string(existed ? "old-" : "new-") + c.name);
      if (existed) {
        std::ofstream(path) << "before";
        ::chmod(path.c_str(), 0666);
      }
      ASSERT_TRUE(c.write(path));
      EXPECT_EQ(modeOf(path), 0600u);
      if (c.content != nullptr) {
        EXPECT_EQ(contentOf(path), c.content);
      }
    }
  }
  // writeNewFile never takes the place of a file; a new one is owner only.
  auto made = os::writeNewFile(dir_.file("backup"), "kept");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE(*made);
  EXPECT_EQ(modeOf(dir_.file("backup")), 0600u);
  // makeOwnerOnlyFile keeps what the file held unless told to empty it.
  std::ofstream(dir_.file("kept")) << "lines";
  ASSERT_TRUE(os::makeOwnerOnlyFile(dir_.file("kept"), false).ok());
  EXPECT_EQ(contentOf(dir_.file("kept")), "lines");
}

TEST_F(OwnerOnly, AFileThatCannotBeMadeIsAnErrorNamingIt) {
  std::filesystem::create_directory(dir_.file("folder"));
  for (const std::string& path : {dir_.file("folder"), dir_.file("missing/debug.log")}) {
    SCOPED_TRACE(path);
    const Status st = os::makeOwnerOnlyFile(path, true);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().rfind("cannot write " + path + ": ", 0), 0u) << st.error();
  }
}

class Lock : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"file-lock"};
  std::string path_ = dir_.file("keygen.lock");
};

TEST_F(Lock, OneHolderAtATimeUntilItLetsGo) {
  auto first = os::FileLock::take(path_);
  ASSERT_TRUE(first.ok()) << first.error();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(modeOf(path_), 0600u);
  {
    auto second = os::FileLock::take(path_);
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_FALSE(second->has_value());
  }
  // A wait that runs out says so, once its time has passed.
  const auto start = std::chrono::steady_clock::now();
  auto waited = os::FileLock::take(path_, 150ms);
  ASSERT_TRUE(waited.ok()) << waited.error();
  EXPECT_FALSE(waited->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // Moving the lock keeps it held; dropping it lets go, and the file stays.
  std::optional<os::FileLock> moved = std::move(*first);
  EXPECT_FALSE(os::FileLock::take(path_)->has_value());
  moved.reset();
  EXPECT_TRUE(std::filesystem::exists(path_));
  auto again = os::FileLock::take(path_);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(again->has_value());
}

TEST_F(Lock, AWaiterGetsItWhenTheHolderLetsGo) {
  auto held = os::FileLock::take(path_);
  ASSERT_TRUE(held.ok() && held->has_value());
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    held->reset();
  });
  auto waiter = os::FileLock::take(path_, 60s);
  releaser.join();
  ASSERT_TRUE(waiter.ok()) << waiter.error();
  EXPECT_TRUE(waiter->has_value());
}

// A holder killed outright never unlocks by itself: the system does it for it.
TEST_F(Lock, LetGoWhenTheHoldingProcessIsKilled) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto lock = os::FileLock::take(path_);
    const char taken = lock.ok() && lock->has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &taken, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char taken = 0;
  ASSERT_EQ(::read(ready[0], &taken, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(taken, 'y');
  EXPECT_FALSE(os::FileLock::take(path_)->has_value());
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  auto after = os::FileLock::take(path_, 60s);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_TRUE(after->has_value());
}

// A lock file copied from a read-only place: nothing is written to it, so it still locks.
TEST_F(Lock, AReadOnlyLockFileStillLocks) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens a read-only file for writing all the same";
  std::ofstream(path_) << "";
  ::chmod(path_.c_str(), 0400);
  auto first = os::FileLock::take(path_);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE(first->has_value());
  EXPECT_FALSE(os::FileLock::take(path_)->has_value());
}

TEST_F(Lock, ALockFileThatCannotBeOpenedIsAnErrorNamingIt) {
  for (const std::string& path : {dir_.file("missing/keygen.lock"), dir_.path()}) {
    SCOPED_TRACE(path);
    auto lock = os::FileLock::take(path);
    ASSERT_FALSE(lock.ok());
    EXPECT_EQ(lock.error().rfind("cannot open " + path + ": ", 0), 0u) << lock.error();
  }
}

}  // namespace
}  // namespace qex
