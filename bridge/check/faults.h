// Whose fault a failed step of `vexil --rehearse` is, and the one hint for its cause:
// - the trader's set-up: the key refused (-2014, -2015, -1022), a missing permission, one-way
//   position mode (-4061), the clock (-1021), no answer (network, proxy, [endpoints]), or a
//   filter that a line the trader gave breaks;
// - the exchange: a 5XX, or a code or text that says it is busy or in maintenance (worth one
//   more try for a read; then try later);
// - vexil: a filter that a line vexil picked breaks, an answer vexil cannot read, or a write
//   the rehearsal's own client refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bridge/exchange/client.h"

namespace qex::check {

enum class Fault { Setup, Exchange, Vexil };

struct Failure {
  Fault fault = Fault::Setup;
  std::string why;    // "the key refused", "a filter your line breaks"
  std::string hint;   // one line on what to do
  std::string cause;  // shared with other rows ("the key refused"); empty when the row's own
};

// What an order line is: given by the trader, or picked by vexil (then a filter it breaks is
// vexil's fault), or none (a read).
enum class LineOrigin { None, Given, Picked };

// The failure of an answer that failed (no answer, status 400 or above, an error code);
// error is its error text (Sent::error, the client's scrubbed text); url the address asked.
Failure judgeFailure(const exchange::Sent& sent, std::string_view url, LineOrigin origin);

// The same for an error text alone (a reply that carried the exchange's error text).
Failure judgeErrorText(std::string_view error, std::string_view url, LineOrigin origin);

// The failure of one answer, or nullopt when it is good: answered below 400, and holding every
// field vexil reads there (answer_watch.h). detail gets the error text, or the watch's first
// finding ("GET /api/v3/account: balances[0].free is missing"), which is vexil's fault: an
// answer it cannot read.
std::optional<Failure> judgeAnswer(const exchange::Sent& sent, const exchange::Request& request,
                                   std::string_view url, LineOrigin origin, std::string& detail);

// The failure of an answer vexil cannot read.
Failure unreadableAnswer();

// Whether a failed read deserves one more try: the exchange's own trouble.
bool worthRetry(const Failure& failure);

// "your set-up", "the exchange", "vexil".
std::string_view faultName(Fault fault);

// "fails: <whose fault> (<why>)".
std::string failsText(const Failure& failure);

}  // namespace qex::check
