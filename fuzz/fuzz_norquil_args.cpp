// norquil's argument handling: any command line runs the whole installation over an
// in-memory platform, and no copy may land outside the terminal's folder.
#include <cstdint>
#include <string>
#include <vector>

#include "updater/installer.h"

namespace {

class MemoryPlatform : public norquil::Platform {
 public:
  MemoryPlatform(std::string exe, char sep) : exe_(std::move(exe)), sep_(sep) {}
  std::vector<std::pair<std::string, std::string>> copies;
  int terminalKillsLeft = 2;

  norquil::Result<std::vector<norquil::ProcessEntry>> snapshotProcesses() override {
    std::vector<norquil::ProcessEntry> out{{1, {"explorer.exe"}}};
    if (terminalKillsLeft > 0) out.push_back({7, {"C:\\QEX\\QEXW.EXE"}});
    return out;
  }
  norquil::Status terminateProcess(uint32_t id) override {
    if (id != 7) __builtin_trap();  // only the terminal may be ended
    --terminalKillsLeft;
    return norquil::Status::success();
  }
  void processMessages() override {}
  std::string ownExecutablePath() override { return exe_; }
  char pathSeparator() const override { return sep_; }
  norquil::Status copyFileReplacing(const std::string& from, const std::string& to) override {
    copies.emplace_back(from, to);
    return norquil::Status::success();
  }
  norquil::Status writeIniValue(const std::string&, const std::string&, const std::string&,
                                const std::string&) override {
    return norquil::Status::success();
  }
  norquil::Status startProgram(const std::string&, const std::string&) override {
    return norquil::Status::success();
  }
  void writeDiagnostic(const std::string&) override {}
  void memoClear() override {}
  void memoAdd(const std::string&) override {}
  void requestEnd() override {}

 private:
  std::string exe_;
  char sep_;
};

bool isSep(char c) {
  return c == '/' || c == '\\';
}

// Walks a relative path as Windows would (trailing dots and blanks of a step dropped) and
// tells whether it ever climbs above where it started.
bool climbsOut(std::string_view rel) {
  if (rel.find(':') != std::string_view::npos) return true;
  if (!rel.empty() && isSep(rel.front())) return true;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= rel.size(); ++i) {
    if (i < rel.size() && !isSep(rel[i])) continue;
    std::string_view step = rel.substr(start, i - start);
    while (!step.empty() && (step.back() == '.' || step.back() == ' ')) step.remove_suffix(1);
    const bool dotsOnly = !rel.substr(start, i - start).empty() && step.empty();
    if (dotsOnly && rel.substr(start, i - start).find("..") != std::string_view::npos) {
      if (--depth < 0) return true;
    } else if (!step.empty()) {
      ++depth;
    }
    start = i + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char sep = (data[0] & 1) ? '\\' : '/';
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  parts.push_back(cur);
  // The last part is where norquil.exe runs from; the others are its arguments.
  std::string exe = parts.size() > 1 ? parts.back()
                                     : std::string(sep == '\\' ? "C:\\QEX\\update\\norquil.exe"
                                                               : "/opt/qex/update/norquil");
  if (parts.size() > 1) parts.pop_back();

  MemoryPlatform platform(exe, sep);
  norquil::Installer installer(platform, parts);
  installer.FormActivate();
  installer.FormActivate();  // a second activation does nothing
  if (platform.terminalKillsLeft > 0) __builtin_trap();

  const std::string target = norquil::targetFolderOf(exe, sep);
  for (const auto& [from, to] : platform.copies) {
    if (to.compare(0, target.size(), target) != 0) __builtin_trap();
    if (from.compare(0, target.size(), target) != 0) __builtin_trap();
    if (climbsOut(std::string_view(to).substr(target.size()))) __builtin_trap();
    if (climbsOut(std::string_view(from).substr(target.size()))) __builtin_trap();
  }
  return 0;
}
