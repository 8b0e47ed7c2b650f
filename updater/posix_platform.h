// The installer's services on POSIX: /proc, std::filesystem, posix_spawn, memo on stdout,
// diagnostics on stderr.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "updater/platform.h"

namespace norquil {

// Replaces the file's contents without ever leaving it half written: the text goes to a new
// file beside it, reaches the disk, and is renamed over the old one, so an interruption
// leaves the old file or the new one. The new file keeps the old one's permissions.
// `beforeRename` (tests) runs just before the rename; false abandons the write.
Status replaceFileContents(const std::string& path, std::string_view content,
                           const std::function<bool()>& beforeRename = nullptr);

class PosixPlatform : public Platform {
 public:
  Result<std::vector<ProcessEntry>> snapshotProcesses() override;
  Status terminateProcess(uint32_t id) override;
  void processMessages() override;
  std::string ownExecutablePath() override;
  char pathSeparator() const override { return '/'; }
  Status copyFileReplacing(const std::string& from, const std::string& to) override;
  Status writeIniValue(const std::string& file, const std::string& section, const std::string& key,
                       const std::string& value) override;
  Status startProgram(const std::string& program, const std::string& argument) override;
  void writeDiagnostic(const std::string& line) override;  // to stderr
  void memoClear() override {}  // nothing has been shown before the first clear
  void memoAdd(const std::string& line) override;
  void requestEnd() override {}  // the caller returns and the program ends
};

}  // namespace norquil
