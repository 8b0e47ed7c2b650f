#include <cstdio>
#include <string_view>
#include <vector>

#include "bridge/check/check.h"
#include "bridge/check/command_line.h"
#include "bridge/check/keygen.h"
#include "bridge/check/rehearse.h"
#include "bridge/hostlink/startup.h"
#include "platform/os.h"

int main(int argc, char** argv) {
  qex::os::useUtf8Console();  // every text vexil prints is UTF-8, Chinese included
  qex::os::reportAborts("");  // an abort says so on the console (the bridge adds debug.log)
  using qex::check::Command;
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const qex::check::CommandLine line = qex::check::parseCommandLine(args);
  switch (line.command) {
    case Command::Bridge:
      return qex::runVexil();
    case Command::Check:
      qex::check::runCheckAndExit();
    case Command::Rehearse:
      qex::check::runRehearsalAndExit(line.orderLines);
    case Command::Keygen:
      return qex::check::runKeygen(line.force);
    case Command::Help:
      std::fputs(qex::check::usageText().c_str(), stdout);
      return 0;
    case Command::Invalid:
      break;
  }
  std::fprintf(stderr, "vexil: %s\n%s", line.error.c_str(), qex::check::usageText().c_str());
  return 2;
}
