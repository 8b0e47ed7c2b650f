// vexil's command line. Without arguments it is the bridge, as always; the options only
// add ways to ask something of it without starting the bridge.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qex::check {

enum class Command {
  Bridge,    // no arguments: start-up, window and message loop
  Check,     // --check
  Rehearse,  // --rehearse [ORDER-LINE ...]
  Keygen,    // --keygen [--force]
  Help,      // --help, -h
  Invalid,   // anything else; see error
};

struct CommandLine {
  Command command = Command::Bridge;
  bool force = false;  // --keygen --force: replace a secretkey that is already there
  std::vector<std::string> orderLines;  // --rehearse: the lines after it, one per argument
  std::string error;                    // for Invalid: what was wrong, one line
};

// args without the program name.
CommandLine parseCommandLine(const std::vector<std::string_view>& args);

// The usage text (several lines, ending in a line feed).
std::string usageText();

}  // namespace qex::check
