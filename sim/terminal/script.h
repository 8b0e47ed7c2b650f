// One line of a termsim script or of the interactive prompt.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace termsim {

enum class StepKind {
  Nothing,      // blank line or "# comment"
  Send,         // any other text: sent to vexil's window as it stands
  Order,        // "order <batch body>": answered to the next "CTP#getorder" poll
  Wait,         // "wait <seconds>"
  Expect,       // "expect <prefix> [timeout seconds]"; a prefix with blanks goes in double quotes
  FailOn,       // "fail-on <text>": a later message containing it fails the expect waiting then
  CloseTarget,  // "close-target [timeout seconds]": WM_CLOSE to the target window, as its
                // close box sends it; met when the window is gone within the limit
  Quit,         // "quit"
};

struct Step {
  StepKind kind = StepKind::Nothing;
  std::string text;    // Send: the command; Order: the batch body; Expect: the prefix
  double seconds = 0;  // Wait: the pause; Expect: the time limit
};

constexpr double kDefaultExpectSeconds = 15;

// Reads one line. "send <text>" sends a text that would otherwise read as a keyword.
qex::Result<Step> parseStep(std::string_view line);

}  // namespace termsim
