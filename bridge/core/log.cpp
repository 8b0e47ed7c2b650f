#include "bridge/core/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/os.h"

namespace qex::log {
namespace {

// "%s" is the base name of the source file, "%#" its line.
constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %s:%#: %v";

// Set by discard(): the console-only lines go nowhere too.
std::atomic<bool> discarded{false};

std::mutex& consoleMutex() {
  static std::mutex m;
  return m;
}

// Every line in the one format, each written through at once.
std::shared_ptr<spdlog::logger> configured(std::shared_ptr<spdlog::logger> lg) {
  lg->set_pattern(kPattern);
  lg->set_level(spdlog::level::info);
  lg->flush_on(spdlog::level::info);
  return lg;
}

std::shared_ptr<spdlog::logger> makeStdoutOnly() {
  return configured(
      std::make_shared<spdlog::logger>("vexil", std::make_shared<spdlog::sinks::stdout_sink_mt>()));
}

// The logger every line goes to. init() re-points it while detached stream tasks may be
// writing, so a writer takes its own reference under the lock and logs through that: an old
// logger stays whole until its last writer is done with it. Never destroyed: stream tasks
// may still write while the process ends.
class Sink {
 public:
  std::shared_ptr<spdlog::logger> get() {
    std::lock_guard<std::mutex> hold(mutex_);
    return logger_;
  }
  // The logger of debug.log alone; null without the file.
  std::shared_ptr<spdlog::logger> file() {
    std::lock_guard<std::mutex> hold(mutex_);
    return fileLogger_;
  }
  // The previous logger is let go of after the lock (with next), unless a writer holds it.
  void set(std::shared_ptr<spdlog::logger> next, std::shared_ptr<spdlog::logger> fileOnly) {
    std::lock_guard<std::mutex> hold(mutex_);
    logger_.swap(next);
    fileLogger_.swap(fileOnly);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<spdlog::logger> logger_ = makeStdoutOnly();
  std::shared_ptr<spdlog::logger> fileLogger_;
};

Sink& sink() {
  static auto* s = new Sink;
  return *s;
}

}  // namespace

void init(const std::string& path) {
  std::shared_ptr<spdlog::logger> lg;
  std::shared_ptr<spdlog::logger> fileOnly;
  // The file is made (or emptied) owner only before the library opens it by name: it is the
  // file a trader sends when asking for help, and no one else on the machine may read it.
  std::string why;
  if (Status made = os::makeOwnerOnlyFile(path, /*truncate=*/true); !made) {
    why = made.error();
  } else {
    try {
      auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
      auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /*truncate=*/false);
      lg =
          configured(std::make_shared<spdlog::logger>("vexil", spdlog::sinks_init_list{out, file}));
      fileOnly = configured(std::make_shared<spdlog::logger>("vexil", file));
    } catch (const spdlog::spdlog_ex& e) {
      lg.reset();
      why = path + ": " + e.what();
    }
  }
  if (!lg) {
    // Until now the log writes to the error stream alone, in its own line format.
    auto err = std::make_shared<spdlog::logger>("vexil",
                                                std::make_shared<spdlog::sinks::stderr_sink_mt>());
    err->set_pattern(kPattern);
    err->log(spdlog::source_loc{__FILE__, __LINE__, ""}, spdlog::level::info,
             "logfile open/create error");
    // Which file and why, so that the trader can mend the folder.
    err->log(spdlog::source_loc{__FILE__, __LINE__, ""}, spdlog::level::info,
             "the log goes to the console only: " + why + " (run vexil in a folder you can write)");
    err->flush();
    lg = makeStdoutOnly();
    fileOnly.reset();
  }
  sink().set(std::move(lg), std::move(fileOnly));
}

void discard() {
  discarded.store(true);
  sink().set(
      std::make_shared<spdlog::logger>("vexil", std::make_shared<spdlog::sinks::null_sink_mt>()),
      nullptr);
}

void writeLine(const char* file, int line, std::string_view text) {
  sink().get()->log(spdlog::source_loc{file, line, ""}, spdlog::level::info, "{}", text);
}

void fileOnly(const char* file, int line, std::string_view text) {
  if (auto lg = sink().file()) {
    lg->log(spdlog::source_loc{file, line, ""}, spdlog::level::info, "{}", text);
  }
}

void consoleOnly(std::string_view text) {
  if (discarded.load()) return;
  std::lock_guard<std::mutex> hold(consoleMutex());
  std::string buf(text);
  buf += '\n';
  std::fwrite(buf.data(), 1, buf.size(), stdout);
  std::fflush(stdout);
}

void flush() {
  sink().get()->flush();
}

}  // namespace qex::log
