// The installer's services on Windows: Toolhelp snapshots, CopyFileW, the profile API,
// CreateProcessW, and the form with its memo.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <vector>

#include "updater/platform.h"

namespace norquil {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& wide);

class Win32Platform : public Platform {
 public:
  // `memo` is the edit control the memo lines go to.
  explicit Win32Platform(HWND memo) : memo_(memo) {}

  Result<std::vector<ProcessEntry>> snapshotProcesses() override;
  Status terminateProcess(uint32_t id) override;
  void processMessages() override;
  std::string ownExecutablePath() override;
  char pathSeparator() const override { return '\\'; }
  Status copyFileReplacing(const std::string& from, const std::string& to) override;
  Status writeIniValue(const std::string& file, const std::string& section, const std::string& key,
                       const std::string& value) override;
  Status startProgram(const std::string& program, const std::string& argument) override;
  // To the standard error handle whoever started us gave, if any.
  void writeDiagnostic(const std::string& line) override;
  void memoClear() override;
  void memoAdd(const std::string& line) override;
  void requestEnd() override;

  // A WM_QUIT seen while processing messages inside the handler.
  bool quitSeen() const { return quitSeen_; }

 private:
  HWND memo_;
  int memoLines_ = 1;  // the initial "Memo1"
  bool quitSeen_ = false;
};

// Creates Form1, shows it and runs the message loop; the installation runs on the first
// activation. Returns the exit code.
int runForm(HINSTANCE instance, std::vector<std::string> args);

}  // namespace norquil
