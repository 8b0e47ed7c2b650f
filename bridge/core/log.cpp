#include "bridge/core/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace qex::log {
namespace {

// "%s" is the base name of the source file, "%#" its line.
constexpr const char* kPattern = "%Y/%m/%d %H:%M:%S %s:%#: %v";

std::mutex& consoleMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<spdlog::logger> makeStdoutOnly() {
  auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  auto lg = std::make_shared<spdlog::logger>("vexil", out);
  lg->set_pattern(kPattern);
  lg->set_level(spdlog::level::info);
  lg->flush_on(spdlog::level::info);
  return lg;
}

// Never destroyed: stream tasks may still write while the process ends.
std::shared_ptr<spdlog::logger>& current() {
  static auto* lg = new std::shared_ptr<spdlog::logger>(makeStdoutOnly());
  return *lg;
}

}  // namespace

void init(const std::string& path) {
  auto out = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  std::shared_ptr<spdlog::logger> lg;
  try {
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, /*truncate=*/true);
    lg = std::make_shared<spdlog::logger>("vexil", spdlog::sinks_init_list{out, file});
  } catch (const spdlog::spdlog_ex&) {
    // Until now the log writes to the error stream alone, in its own line format.
    auto err = std::make_shared<spdlog::logger>("vexil",
                                                std::make_shared<spdlog::sinks::stderr_sink_mt>());
    err->set_pattern(kPattern);
    err->log(spdlog::source_loc{__FILE__, __LINE__, ""}, spdlog::level::info,
             "logfile open/create error");
    err->flush();
    lg = std::make_shared<spdlog::logger>("vexil", out);
  }
  lg->set_pattern(kPattern);
  lg->set_level(spdlog::level::info);
  lg->flush_on(spdlog::level::info);
  current() = lg;
}

void writeLine(const char* file, int line, std::string_view text) {
  current()->log(spdlog::source_loc{file, line, ""}, spdlog::level::info, "{}", text);
}

void consoleOnly(std::string_view text) {
  std::lock_guard<std::mutex> hold(consoleMutex());
  std::string buf(text);
  buf += '\n';
  std::fwrite(buf.data(), 1, buf.size(), stdout);
  std::fflush(stdout);
}

void flush() {
  current()->flush();
}

std::string formatPrefix(int year, int month, int day, int hour, int minute, int second,
                         std::string_view file, int line) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", year, month, day, hour, minute,
                second);
  std::string out = buf;
  auto slash = file.find_last_of("/\\");
  out += slash == std::string_view::npos ? file : file.substr(slash + 1);
  out += ':';
  out += std::to_string(line);
  out += ": ";
  return out;
}

}  // namespace qex::log
