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
    {"--rehearse", Command::Rehearse,
     "[ORDER-LINE ...] prove this set-up on the exchange without trading: every\n"
     "                query, each stream, the key, one dry order per line (one argument each,\n"
     "                as S,BTCUSDT,KD,0.0002,a,b; none: one per market); places no order"},
    {"--keygen", Command::Keygen,
     "make an Ed25519 key pair: the private key into secretkey= of config.ini here\n"
     "                (made from the template when missing), the public key into public.pem"},
    {"--force", Command::Keygen,
     "with --keygen: replace a secretkey that is already there (the old file is kept\n"
     "                as config.ini.bak)"},
    {"--help", Command::Help, "show this text"},
    {"-h", Command::Help, ""},
};

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string_view>& args) {
  if (args.empty()) return {};
  // Everything after --rehearse is an order line, even one that starts with "--".
  if (args[0] == "--rehearse") {
    CommandLine line{Command::Rehearse, false, {}, {}};
    for (size_t i = 1; i < args.size(); ++i) line.orderLines.emplace_back(args[i]);
    return line;
  }
  // --keygen --force, in either order, is the one pair of options.
  if (args.size() == 2 && ((args[0] == "--keygen" && args[1] == "--force") ||
                           (args[0] == "--force" && args[1] == "--keygen"))) {
    return {Command::Keygen, true, {}, {}};
  }
  if (args.size() > 1)
    return {Command::Invalid, false, {}, "one option at a time (or --keygen --force)"};
  if (args[0] == "--force") return {Command::Invalid, false, {}, "--force goes with --keygen"};
  for (const auto& option : kOptions) {
    if (args[0] == option.name) return {option.command, false, {}, {}};
  }
  return {Command::Invalid, false, {}, "unknown option " + std::string(args[0])};
}

std::string usageText() {
  std::string out =
      "usage: vexil [--check | --rehearse [ORDER-LINE ...] | --keygen [--force] | --help]\n"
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
