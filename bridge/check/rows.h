// The table `vexil --check` and `vexil --rehearse` print: one row type, what a failed request
// is put down to (its cause, shared with other rows, and one hint), the layout within 100
// columns, and the one runner both tools end through. Each tool keeps only its own table of
// steps; how a row reads on the console is decided here.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qex::check {

enum class Verdict {
  Pass,
  Warn,  // works, but something deserves attention (clock drift, an account kind not enabled)
  Fail,  // the bridge will not work this way
  Skip,  // not tried because an earlier row failed
  Info,  // information only
};

struct Row {
  Row() = default;
  Row(std::string name, Verdict verdict, std::string detail, std::string hint = {},
      std::string cause = {})
      : name(std::move(name)),
        verdict(verdict),
        detail(std::move(detail)),
        hint(std::move(hint)),
        cause(std::move(cause)) {}

  std::string name;  // "spot account"
  Verdict verdict = Verdict::Pass;
  std::string detail;  // what was found; on a refusal the exchange's own error text
  std::string hint;    // one line on what to do; empty when there is nothing to do
  // What a warning or failure comes from when other rows may share it ("key refused", "no
  // answer from 127.0.0.1:443"); empty when it is the row's own. Only the first row of a
  // cause keeps its detail and hint; the others read "same cause as <row>".
  std::string cause;
};

// The printed table's width: a console of 100 columns shows it without folding.
inline constexpr size_t kTableColumns = 100;

// What a tool prints and how it ends: its rows, the lines under the table, the exit status.
struct Run {
  std::vector<Row> rows;
  std::vector<std::string> closing;  // each wrapped to the table's width
  int status = 0;
};

// The table: a heading whose first column is firstColumn, one line per row that passed (its
// detail cut to that line), the whole detail of a row that warned or failed under its start
// and its hint below it ("hint: ", wrapped the same way).
std::string formatRows(const std::vector<Row>& rows, std::string_view firstColumn);

// The table, a blank line and the closing lines.
std::string formatRun(const Run& run, std::string_view firstColumn);

// text in lines of at most width characters, broken at blanks; a word longer than a line (an
// address) is broken after a '/', '?', '&', ',' or '.' where it can be, else cut. Never an
// empty list.
std::vector<std::string> wrapText(std::string_view text, size_t width);

// Rows that warn or fail for one cause: the first keeps its detail and hint, the others say
// whose they share.
void shareCauses(std::vector<Row>& rows);

// Prints intro, then what run returns as formatRun lays it out, and ends the process with its
// status. The process ends here: stream tasks the run opened may still be reading.
[[noreturn]] void runAndExit(std::string_view intro, std::string_view firstColumn,
                             const std::function<Run()>& run);

// ---------------------------------------------------------------------------------------
// Failed requests

// The code of an exchange error text ("<APIError> code=-2015, msg=..."); none for a
// transport failure or a raw answer.
std::optional<int64_t> errorCode(std::string_view text);

// Whether a failure's text is about TLS or a certificate.
bool mentionsTls(std::string_view text);

// The host and port of an address ("127.0.0.1:8443"), to name a cause by.
std::string hostOf(std::string_view url);

// The host name of an address alone, in lower case, without user information, port or
// brackets ("https://u@Host:443/x" -> "host", "https://[::1]:8443" -> "::1").
std::string hostNameOf(std::string_view url);

// The host name of an address read from config.ini as texts may show it: "no host", the name
// when mayShowConfigText allows it, else "a host not shown (it may be part of a key)".
std::string shownHostName(std::string_view url);

// An address without its scheme and host ("/stream?streams=btcusdt@aggTrade").
std::string pathOf(std::string_view url);

// The cause a failed request's error shares with other rows (the key refused, the clock, the
// certificate, no answer from a host), or empty; url is the address asked.
std::string failureCause(std::string_view error, std::string_view url);

// The hint for a failed request: by the exchange's code, else by the kind of failure.
std::string hintForFailure(std::string_view error);

// Whether the exchange's code means the account kind was never opened (which is fine for
// someone who does not trade it), and the hint that says so.
struct NotEnabled {
  bool notEnabled = false;
  std::string hint;
};
NotEnabled notEnabledCode(int64_t code);
inline constexpr const char* kNotEnabledHint =
    "not enabled for this account or key; if you trade it, open it at the exchange (a key made "
    "before the account was opened needs renewing)";

inline constexpr const char* kTransportHint =
    "no answer: check the network connection, a proxy or firewall, and [endpoints] in "
    "config.ini";
inline constexpr const char* kTlsHint =
    "the connection's certificate was not accepted: check the computer's date, a proxy that "
    "inspects TLS, and ca_file in [endpoints]";

// A library's wording that repeats itself ("Couldn't connect to server: Failed to connect to
// h port 1: Couldn't connect to server") said once: a ": "-separated part equal to an earlier
// one is left out.
std::string withoutRepeatedParts(const std::string& text);

// "1.234 s".
std::string secondsText(int64_t ms);

}  // namespace qex::check
