// The operating-system services the installer needs; one implementation per platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"

namespace norquil {

using qex::Result;
using qex::Status;

// One running process as a snapshot sees it.
struct ProcessEntry {
  uint32_t id = 0;
  // Every text the process is known by (its executable, command name, first argument);
  // a process matches a name when any of them does.
  std::vector<std::string> names;
};

// Texts are UTF-8 throughout; the implementation converts at its own boundary. A failed service
// says why in the system's own words, e.g. "CopyFileW failed: Access is denied. (5)".
class Platform {
 public:
  virtual ~Platform() = default;

  virtual Result<std::vector<ProcessEntry>> snapshotProcesses() = 0;
  // Ends the process at once (exit code 0 where the system allows choosing it).
  virtual Status terminateProcess(uint32_t id) = 0;
  // Handles whatever window messages are waiting; returns without blocking.
  virtual void processMessages() = 0;

  // Full path of the running executable.
  virtual std::string ownExecutablePath() = 0;
  // The separator paths are written with: '\\' on Windows, '/' on POSIX.
  virtual char pathSeparator() const = 0;

  // The destination is replaced only by a whole copy: the copy is made beside it and put in
  // its place when complete, so a copy that fails part way (a full disk) leaves a file already
  // there as it was, and nothing beside it.
  virtual Status copyFileReplacing(const std::string& from, const std::string& to) = 0;
  // Sets one value, leaving the rest of the file alone; creates the file when missing. The
  // value is cut at its first line break (singleLineValue in ini_text.h).
  virtual Status writeIniValue(const std::string& file, const std::string& section,
                               const std::string& key, const std::string& value) = 0;
  // Starts the program with one argument, shown, without waiting for it.
  virtual Status startProgram(const std::string& program, const std::string& argument) = 0;

  // One line for whoever looks into a failure afterwards (standard error); never in the memo,
  // whose lines stay as the user has always seen them.
  virtual void writeDiagnostic(const std::string& line) = 0;

  virtual void memoClear() = 0;
  virtual void memoAdd(const std::string& line) = 0;
  // Asks the application to end once the current handler has returned.
  virtual void requestEnd() = 0;
};

}  // namespace norquil
