#include "updater/posix_platform.h"

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "updater/ini_text.h"

extern char** environ;

namespace norquil {
namespace fs = std::filesystem;

namespace {

bool readFile(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// Zombies and dead entries have already ended; they only wait for their parent.
bool hasEnded(const fs::path& dir) {
  std::string stat;
  if (!readFile(dir / "stat", stat)) return true;
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  char state = stat[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

}  // namespace

std::optional<std::vector<ProcessEntry>> PosixPlatform::snapshotProcesses() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return std::nullopt;
  const pid_t self = getpid();
  std::vector<ProcessEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const unsigned long pid = std::stoul(name);
    if (pid == 0 || pid > 0xFFFFFFFFul || pid_t(pid) == self) continue;
    if (hasEnded(it->path())) continue;

    ProcessEntry entry;
    entry.id = uint32_t(pid);
    std::error_code linkError;
    fs::path exe = fs::read_symlink(it->path() / "exe", linkError);
    if (!linkError) entry.names.push_back(exe.string());
    std::string text;
    if (readFile(it->path() / "comm", text)) {
      while (!text.empty() && text.back() == '\n') text.pop_back();
      if (!text.empty()) entry.names.push_back(text);
    }
    if (readFile(it->path() / "cmdline", text)) {
      std::string first = text.substr(0, text.find('\0'));
      if (!first.empty()) entry.names.push_back(first);
    }
    if (!entry.names.empty()) out.push_back(std::move(entry));
  }
  return out;
}

bool PosixPlatform::terminateProcess(uint32_t id) {
  return kill(pid_t(id), SIGKILL) == 0;
}

void PosixPlatform::processMessages() {
  // No window messages here; a short rest keeps the wait from spinning a core.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string PosixPlatform::ownExecutablePath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

bool PosixPlatform::copyFileReplacing(const std::string& from, const std::string& to) {
  std::error_code ec;
  return fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec) && !ec;
}

bool PosixPlatform::writeIniValue(const std::string& file, const std::string& section,
                                  const std::string& key, const std::string& value) {
  std::string content;
  std::error_code ec;
  if (fs::exists(file, ec) && !readFile(file, content)) return false;
  const std::string updated = setIniValue(content, section, key, value);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << updated;
  out.flush();
  return bool(out);
}

bool PosixPlatform::startProgram(const std::string& program, const std::string& argument) {
  std::vector<char*> argv = {const_cast<char*>(program.c_str()),
                             const_cast<char*>(argument.c_str()), nullptr};
  pid_t pid = 0;
  return posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0;
}

void PosixPlatform::memoAdd(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace norquil
