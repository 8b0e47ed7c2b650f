// termsim: stands in for the QEX terminal on the desktop. It opens the terminal's
// information window, prints everything vexil sends it, answers the order polls with the
// batches its user queued, and sends typed or scripted commands to vexil's window.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "sim/terminal/format.h"
#include "sim/terminal/platform.h"
#include "sim/terminal/script.h"
#include "sim/terminal/terminal.h"

namespace {

constexpr const char* kUsage =
    "usage: termsim [--script FILE] [--verbose] [--pretty] [--title TITLE] [--target TITLE]\n"
    "               [--window-wait SECONDS] [--message-ms MS]\n"
    "  Without --script: an interactive prompt (type help).\n"
    "  --script FILE    run the lines of FILE, print a summary, exit 0 only when every\n"
    "                   expect was met\n"
    "  --verbose        also print the CTP#getorder polls\n"
    "  --pretty         indent JSON replies (snapshots, pairs)\n"
    "  --title TITLE    this window's title (default Quillmarsh_InfoWindow)\n"
    "  --target TITLE   the window commands go to (default vexil_title)\n"
    "  --window-wait S  how long a send waits for the target window (default 10)\n"
    "  --message-ms MS  take MS milliseconds over every message, as a busy terminal does\n"
    "The desktop folder is $QEX_DESKTOP when set.\n";

constexpr const char* kHelp =
    "Lines you can type (the same as in a script):\n"
    "  KLINE,S,BTCUSDT,1m,20      any other text is sent to vexil as it stands\n"
    "  send <text>                send a text that would read as one of these words\n"
    "  order S,BTCUSDT,KD,0.001,1,a\n"
    "                             queue an order batch body (lines joined by %); it goes\n"
    "                             out as CTP#Order=<body> on vexil's next CTP#getorder poll\n"
    "  wait 3                     pause (seconds, fractions allowed)\n"
    "  expect CTP#KLINE= [15]     wait for a message starting so, after the last command;\n"
    "                             put a prefix with blanks in double quotes\n"
    "  fail-on <text>             from now on, a message containing text fails the\n"
    "                             expect that is waiting (e.g. fail-on <APIError>)\n"
    "  close-target [15]          close the target window as its close box does; met\n"
    "                             when the window is gone within the limit\n"
    "  # text                     a comment\n"
    "  quit                       leave\n"
    "Only at the prompt:\n"
    "  help, history, !! (repeat the last line), !N (repeat history line N),\n"
    "  show [N] (the N-th last message in full, default 1), summary,\n"
    "  verbose on|off, pretty on|off\n"
    "Examples: PRICE,S_BTCUSDT.F_ETHUSDT   WALLET,USDT   SPOTACT   WSPRICE,S_BTCUSDT\n";

enum class Next { Go, Quit };

Next runStep(termsim::Terminal& term, const termsim::Step& step) {
  using termsim::StepKind;
  switch (step.kind) {
    case StepKind::Nothing:
      break;
    case StepKind::Send:
      term.send(step.text);
      break;
    case StepKind::Order:
      term.queueOrder(step.text);
      break;
    case StepKind::Wait:
      term.pause(step.seconds);
      break;
    case StepKind::Expect:
      term.expect(step.text, step.seconds);
      break;
    case StepKind::FailOn:
      term.failOn(step.text);
      break;
    case StepKind::CloseTarget:
      term.closeTarget(step.seconds);
      break;
    case StepKind::Quit:
      return Next::Quit;
  }
  return term.open() ? Next::Go : Next::Quit;
}

int runScript(termsim::Terminal& term, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "termsim: cannot read the script " << path << "\n";
    return 2;
  }
  // Check the whole script before anything is sent.
  std::vector<termsim::Step> steps;
  std::string line;
  int lineNo = 0;
  bool bad = false;
  while (std::getline(in, line)) {
    ++lineNo;
    auto step = termsim::parseStep(line);
    if (!step) {
      std::cerr << path << ":" << lineNo << ": " << step.error() << "\n";
      bad = true;
      continue;
    }
    steps.push_back(*step);
  }
  if (bad) return 2;

  if (auto st = term.start(); !st) {
    std::cerr << "termsim: " << st.error() << "\n";
    return 2;
  }
  term.note("window open; running " + path);
  for (const auto& step : steps) {
    if (runStep(term, step) == Next::Quit) break;
  }
  const bool interrupted = !term.open();
  term.stop();
  std::cout << "\n" << term.summary();
  std::cout.flush();
  if (interrupted) {
    std::cout << "interrupted: the window was closed before the script ended\n";
    return 1;
  }
  return term.allMet() ? 0 : 1;
}

void showMessage(const termsim::Terminal& term, const std::string& arg) {
  const auto all = term.messages();
  size_t n = 1;
  if (!arg.empty()) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(arg.c_str(), &end, 10);
    if (*end != '\0' || v == 0) {
      std::cout << "show: give a number, 1 for the last message\n";
      return;
    }
    n = v;
  }
  if (n > all.size()) {
    std::cout << "show: only " << all.size() << " messages so far\n";
    return;
  }
  const auto& m = all[all.size() - n];
  std::cout << termsim::stamp(m.wall) << " (" << m.text.size() << " bytes)\n";
  if (auto p = termsim::prettyJson(
          m.text.substr(m.text.find('=') == std::string::npos ? 0 : m.text.find('=') + 1))) {
    std::cout << m.text.substr(0, m.text.find('=') + 1) << "\n" << *p << "\n";
  } else {
    std::cout << m.text << "\n";
  }
}

int runInteractive(termsim::Terminal& term) {
  if (auto st = term.start(); !st) {
    std::cerr << "termsim: " << st.error() << "\n";
    return 2;
  }
  const bool console = termsim::stdinIsConsole();
  term.note("window open; type help for the commands");
  // A closed window (Ctrl-C) must end the program even while the prompt waits for input.
  std::thread([&term] {
    while (term.open()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::cout << "\nthe window was closed\n";
    std::cout.flush();
    std::_Exit(0);
  }).detach();

  std::vector<std::string> history;
  std::string line;
  for (;;) {
    if (console) {
      std::cout << "termsim> ";
      std::cout.flush();
    }
    if (!std::getline(std::cin, line)) break;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "!!" || (line.size() > 1 && line[0] == '!')) {
      size_t idx = history.size();  // 1-based; the last one for "!!"
      if (line != "!!") {
        char* end = nullptr;
        idx = std::strtoul(line.c_str() + 1, &end, 10);
        if (*end != '\0') idx = 0;
      }
      if (idx == 0 || idx > history.size()) {
        std::cout << "no such history line\n";
        continue;
      }
      line = history[idx - 1];
      std::cout << line << "\n";
    }
    const std::string word = line.substr(0, line.find(' '));
    const std::string arg =
        line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (line.empty()) continue;
    history.push_back(line);
    if (line == "help") {
      std::cout << kHelp;
    } else if (line == "history") {
      for (size_t i = 0; i < history.size(); ++i)
        std::cout << "  " << i + 1 << "  " << history[i] << "\n";
    } else if (word == "show") {
      showMessage(term, arg);
    } else if (line == "summary") {
      std::cout << term.summary();
    } else if (word == "verbose" && (arg == "on" || arg == "off")) {
      term.setVerbose(arg == "on");
    } else if (word == "pretty" && (arg == "on" || arg == "off")) {
      term.setPretty(arg == "on");
    } else {
      auto step = termsim::parseStep(line);
      if (!step) {
        std::cout << step.error() << "\n";
        continue;
      }
      if (runStep(term, *step) == Next::Quit) break;
    }
  }
  term.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  termsim::useUtf8Console();
  termsim::Options opts;
  std::string script;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "termsim: " << name << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--script") {
      script = value("--script");
    } else if (a == "--verbose") {
      opts.verbose = true;
    } else if (a == "--pretty") {
      opts.pretty = true;
    } else if (a == "--title") {
      opts.ownTitle = value("--title");
    } else if (a == "--target") {
      opts.target = value("--target");
    } else if (a == "--window-wait") {
      const std::string v = value("--window-wait");
      char* end = nullptr;
      opts.windowWaitSeconds = std::strtod(v.c_str(), &end);
      if (*end != '\0' || opts.windowWaitSeconds < 0) {
        std::cerr << "termsim: --window-wait needs a number of seconds\n";
        return 2;
      }
    } else if (a == "--message-ms") {
      const std::string v = value("--message-ms");
      char* end = nullptr;
      const long ms = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || ms < 0 || ms > 60000) {
        std::cerr << "termsim: --message-ms needs a whole number of milliseconds (0 to 60000)\n";
        return 2;
      }
      opts.messageMs = static_cast<int>(ms);
    } else if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "termsim: unknown argument " << a << "\n" << kUsage;
      return 2;
    }
  }
  termsim::Terminal term(opts);
  return script.empty() ? runInteractive(term) : runScript(term, script);
}
