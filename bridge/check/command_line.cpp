#include "bridge/check/command_line.h"

namespace qex::check {

namespace {

struct Option {
  std::string_view name;
  Command command;
  std::string_view help;
};

constexpr Option kOptions[] = {
    {"--check", Command::Check,
     "check config.ini, the key, the clock, the accounts and the streams, then exit\n"
     "                (0 when every essential check passed); places no order"},
    {"--help", Command::Help, "show this text"},
    {"-h", Command::Help, ""},
};

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string_view>& args) {
  if (args.empty()) return {};
  if (args.size() > 1) return {Command::Invalid, "one option at a time"};
  for (const auto& option : kOptions) {
    if (args[0] == option.name) return {option.command, {}};
  }
  return {Command::Invalid, "unknown option " + std::string(args[0])};
}

std::string usageText() {
  std::string out =
      "usage: vexil [--check | --help]\n"
      "  (no option)   run the bridge beside the terminal, reading config.ini here\n";
  for (const auto& option : kOptions) {
    if (option.help.empty()) continue;
    std::string name(option.name);
    name.resize(14, ' ');
    out += "  " + name + std::string(option.help) + "\n";
  }
  return out;
}

}  // namespace qex::check
